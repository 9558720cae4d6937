/* Test controls of the system stand-ins.

   Root: every fixed path lives under it; properties are files <root>/props/<name>.

   Fake driver: a regular file named "code", "recv", "send" or "enable" under <root>/sys/ is a
   node of the fake driver (which nodes exist decides where discovery finds them). In the
   node's folder:
     samples      lines "d0,d1,d2" returned one per read of code; "!readfail" makes that read
                  fail, "!short" returns a cut line. After the last line the property named in
                  the file on_end is set to "0" and the last sample is returned again.
     codes.log    one line of hex bytes per write to code
     send.log     one line of hex bytes per write to send; the value goes to regs/<reg>
     enable.log   one line of hex bytes per write to enable
     regs/<reg>   register values in hex (<reg> in lower-case hex); missing reads as 0
     recv_garbage when present, recv answers text that is no register value
     <node>.max_opens  how many opens of that node succeed; later ones fail
   A write to recv selects the register that the next read of recv answers.
   Input devices: a regular file under <root>/dev/input holds its name on its first line. */
#ifndef PLATBASE_SYS_TESTING_H
#define PLATBASE_SYS_TESTING_H

#include "plat_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the root (null or "" for the real paths). Returns 0, or -1 when it is too long. */
PLATBASE_API int PlatRootTestSet(const char* root);

/* After reads more reads of the property, every later read gives "0". reads < 0 switches
   the control off. */
PLATBASE_API void PlatPropTestOffAfter(const char* name, int reads);

/* Forgets the sample cursors and the selected register of the fake driver. */
PLATBASE_API void PlatNodeTestReset(void);

#ifdef __cplusplus
}
#endif

#endif
