/*
 * Cuts the name to 15 bytes first, because Linux refuses a longer one outright.
 */
#include "monitors/thread_name.h"

#include <pthread.h>

#include <string>

namespace quillmoth::monitors {

void name_this_thread(std::string_view name) {
  const std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

}  // namespace quillmoth::monitors
