// The symbol of an imported function's pointer, for a test program that defines
// the pointer itself and so replaces the import for all of its code.
//
// The compiler reaches every imported function through a pointer named
// __imp_<function>. Defining that pointer in a test program makes the linker take
// it instead of the import library's, so the program's calls go where the test
// says. In a 32-bit build the functions are __stdcall, and the pointer's symbol
// also carries an underscore and the bytes of the arguments: __imp__DeleteDC@4.
// A pointer of a wrong name would be defined beside the import library's and
// replace nothing; each test that relies on one checks that it saw its calls.
#pragma once

#if defined(__i386__)
#define TAMLIN_IMPORT_POINTER(function, argument_bytes) "__imp__" #function "@" #argument_bytes
#else
#define TAMLIN_IMPORT_POINTER(function, argument_bytes) "__imp_" #function
#endif
