// The child of the secrets test: takes the product's secrets as `main` does, then lets a bash
// child look for them in this process's environment file.
//
//   vintrel_process_secrets_child   (with EXA_API_KEY and others in its environment)
//
// Prints "taken=N dumpable=D kept=VALUE" and then what `cat /proc/$PPID/environ` gave the bash
// child, with its NUL separators written as line feeds.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/capabilities/process_secrets.h"

int main() {
  const vintrel::capabilities::TakenSecrets taken = vintrel::capabilities::take_process_secrets();
  const auto kept = vintrel::capabilities::process_secret("EXA_API_KEY");
  std::printf("taken=%zu dumpable=%d kept=%s\n", taken.taken, ::prctl(PR_GET_DUMPABLE),
              kept ? kept->c_str() : "(none)");
  std::fflush(stdout);
  return std::system("exec bash -c 'cat /proc/$PPID/environ | tr \"\\0\" \"\\n\"; "
                     "echo \"child sees: ${EXA_API_KEY:-nothing}\"'") == 0
             ? 0
             : 1;
}
