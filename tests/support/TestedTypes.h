#pragma once
// The connection types a test executable knows. Tests of one family know
// that family's types and the Dummy type (the usual other side of a rule),
// tests of the core the Dummy type only: tests/CMakeLists.txt writes the
// definition for each of them. The executables that test the whole program
// know the whole table of built-in types (support/engine/).

class TConnectionTypeRegistry;

void RegisterTestedConnectionTypes(TConnectionTypeRegistry& ioRegistry);
