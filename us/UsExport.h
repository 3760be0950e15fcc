#pragma once

// the plug-in VelkaronUS builds with hidden visibility: only what carries this macro is visible to other
// libraries, the host and the tests (classes with their members, vtables and type information;
// functions; extern variables). Everything else binds inside the library, which keeps its
// symbol table and its start-up relocations small (docs/developers.md).
#define VELKARON_US_EXPORT __attribute__((visibility("default")))
