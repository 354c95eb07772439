// Objects a module makes once and never destroys, because code of the
// module may use them until its very end (a static destructor, a driver
// object closed while the process exits).  A module unloaded goes with
// them; LeakSanitizer is told they are kept on purpose, so that it still
// reports every other allocation a module loses.
#pragma once

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

template <class T>
T* KeptForTheModule(T* made) {
#ifdef __SANITIZE_ADDRESS__
  __lsan_ignore_object(made);
#endif
  return made;
}
