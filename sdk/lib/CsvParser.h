#pragma once

// The packaged CSV reader (namespace io: io::CSVReader, column names, delimiter and quote
// policies). Include this header, not the library's own: its error types copy file names
// with strncpy, which GCC warns about once the copy is inlined into our code.
#if defined(__clang__)
#include <libfccp/csv.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include <libfccp/csv.h>
#pragma GCC diagnostic pop
#endif
