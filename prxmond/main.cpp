/*
 * Hands the command line to prxmond_main and returns its result as exit status.
 */
#include "lumi_prxmond.h"

int main(int argc, char** argv) { return prxmond_main(argc, argv); }
