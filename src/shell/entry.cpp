/*
 * The exported entry point. It records the launching program's hand-over refusal, turning null
 * pointers into empty strings, then passes argc and argv to shell::run and returns its result.
 */
#include "shell/entry.h"

#include "platform/single_instance.h"
#include "shell/setup.h"

extern "C" __attribute__((visibility("default"))) int ostrelin_shell_main(int argc, char** argv,
                                                                          const char* refused_owner,
                                                                          const char* refused_error) {
  platform::single_instance::remember_refusal({refused_owner ? refused_owner : "", refused_error ? refused_error : ""});
  return shell::run(argc, argv);
}
