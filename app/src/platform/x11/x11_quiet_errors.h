// X protocol errors on connections of our own (a window that closes while it is read, a
// key another client has grabbed) are expected and must not end the program; errors of
// every other connection go to the handler that was installed before.
#pragma once

typedef struct _XDisplay Display;

namespace quillmoth::platform::x11 {

// Errors on `dpy` are ignored from now on (BadAccess ones are counted).
void quiet_errors_on(Display* dpy);
// Before closing `dpy`.
void forget_errors_on(Display* dpy);
// How many BadAccess errors our connections got so far.
int bad_access_errors();

}  // namespace quillmoth::platform::x11
