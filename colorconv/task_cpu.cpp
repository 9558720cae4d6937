// Processor core bring-up through the sysfs CPU online switches. The switches are
// system-wide, so the bookkeeping is process-wide: cores stay on while any engine of the
// process holds them, and only the cores this process switched on are switched off again.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mmem.h"
#include "task_engine.h"
#include "task_testing.h"

using lumi_tasks::kMaxCores;

namespace {

constexpr char kDefaultRoot[] = "/sys/devices/system/cpu";

pthread_mutex_t g_cpuLock = PTHREAD_MUTEX_INITIALIZER;
char g_root[200] = "/sys/devices/system/cpu";
int32_t g_configuredOverride = -1;
int32_t g_onlineOverride = -1;
uint32_t g_switchedOn[kMaxCores];  // cores this process brought online and has not restored
uint32_t g_holders;                // engines whose cores-fired flag is set

// CPU lock held.
void CountsLocked(int32_t* configured, int32_t* online) {
  *configured = g_configuredOverride >= 0 ? g_configuredOverride : static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF));
  *online = g_onlineOverride >= 0 ? g_onlineOverride : static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
}

void SwitchPath(char* path, size_t size, uint32_t core) {
  std::snprintf(path, size, "%s/cpu%u/online", g_root, core);
}

// One character "0" or "1"; false when the switch cannot be opened or written.
bool WriteSwitch(uint32_t core, char value) {
  char path[256];
  SwitchPath(path, sizeof(path), core);
  FILE* f = std::fopen(path, "we");
  if (!f) return false;
  const bool put = std::fputc(value, f) != EOF;
  const bool closed = std::fclose(f) == 0;  // sysfs reports a refused write here
  return put && closed;
}

// 1 online, 0 offline, -1 when the switch cannot be read.
int ReadSwitch(uint32_t core) {
  char path[256];
  SwitchPath(path, sizeof(path), core);
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  const int c = std::fgetc(f);
  std::fclose(f);
  if (c < '0' || c > '9') return -1;
  return c != '0' ? 1 : 0;
}

}  // namespace

namespace lumi_tasks {

void ProcessorCounts(int32_t* configured, int32_t* online) {
  pthread_mutex_lock(&g_cpuLock);
  CountsLocked(configured, online);
  pthread_mutex_unlock(&g_cpuLock);
}

}  // namespace lumi_tasks

extern "C" {

LUMI_API void mcvTryFireCpu(TaskEngine* e) {
  if (!e) return;
  pthread_mutex_lock(&g_cpuLock);
  // Already fired: reading again would save the cores we switched on as online and so
  // keep them on for good.
  if (e->coresFired) {
    pthread_mutex_unlock(&g_cpuLock);
    return;
  }
  int32_t configured = 0, online = 0;
  CountsLocked(&configured, &online);
  const uint32_t n = configured < 0 ? 0u : (configured > static_cast<int32_t>(kMaxCores) ? kMaxCores : configured);
  uint32_t states[kMaxCores] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const int s = ReadSwitch(k);
    if (s < 0) {
      pthread_mutex_unlock(&g_cpuLock);
      return;
    }
    states[k] = static_cast<uint32_t>(s);
  }
  MMemCpy(e->savedOnline, states, n * sizeof(uint32_t));
  if (configured <= online) {
    pthread_mutex_unlock(&g_cpuLock);
    return;
  }
  e->coresFired = 1;
  g_holders++;
  int32_t toBring = configured - online;
  for (uint32_t k = 0; k < n && toBring > 0; ++k) {
    if (states[k]) continue;
    toBring--;
    if (!WriteSwitch(k, '1')) break;
    g_switchedOn[k] = 1;
  }
  pthread_mutex_unlock(&g_cpuLock);
}

LUMI_API void mcvTryRestoreCpu(TaskEngine* e) {
  if (!e) return;
  pthread_mutex_lock(&g_cpuLock);
  if (!e->coresFired) {
    pthread_mutex_unlock(&g_cpuLock);
    return;
  }
  e->coresFired = 0;
  if (g_holders > 0) g_holders--;
  if (g_holders == 0) {
    for (uint32_t k = 0; k < kMaxCores; ++k) {
      if (!g_switchedOn[k]) continue;
      if (!WriteSwitch(k, '0')) break;
    }
    // A core we could not switch back stays on; it is no longer ours to track.
    std::memset(g_switchedOn, 0, sizeof(g_switchedOn));
  }
  pthread_mutex_unlock(&g_cpuLock);
}

LUMI_API int32_t mcvTaskTestSetSysfsRoot(const char* root) {
  const char* r = root ? root : kDefaultRoot;
  if (std::strlen(r) >= sizeof(g_root)) return MCV_ERR_UNSUPPORTED;
  pthread_mutex_lock(&g_cpuLock);
  std::strcpy(g_root, r);
  std::memset(g_switchedOn, 0, sizeof(g_switchedOn));
  g_holders = 0;
  pthread_mutex_unlock(&g_cpuLock);
  return MCV_OK;
}

LUMI_API void mcvTaskTestSetProcessorCounts(int32_t configured, int32_t online) {
  pthread_mutex_lock(&g_cpuLock);
  g_configuredOverride = configured;
  g_onlineOverride = online;
  pthread_mutex_unlock(&g_cpuLock);
}

LUMI_API uint32_t mcvTaskTestCoresFired(TaskEngine* e) {
  pthread_mutex_lock(&g_cpuLock);
  const uint32_t f = e->coresFired;
  pthread_mutex_unlock(&g_cpuLock);
  return f;
}

LUMI_API void mcvTaskTestSavedStates(TaskEngine* e, uint32_t out[16]) {
  pthread_mutex_lock(&g_cpuLock);
  std::memcpy(out, e->savedOnline, sizeof(e->savedOnline));
  pthread_mutex_unlock(&g_cpuLock);
}

}  // extern "C"
