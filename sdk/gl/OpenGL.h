#pragma once

// The one way SDK code reaches OpenGL: libepoxy resolves every entry point against the
// context that is current (EGL here), so no other GL header may be included alongside.
#include <epoxy/gl.h>
