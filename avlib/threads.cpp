#include "avlib/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace qarv {

int NiceValueOf(TThreadPriority priority) {
  static const int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  return kNice[priority];
}

bool SetCurrentThreadPriority(TThreadPriority priority) {
  // On Linux the nice value belongs to the thread (its kernel id), not to the whole process.
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, NiceValueOf(priority)) == 0;
}

void NameCurrentThread(const char* name) {
  // Longer names are refused outright, so they are cut to what the system keeps.
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

}  // namespace qarv
