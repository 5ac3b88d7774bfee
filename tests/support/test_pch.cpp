// The translation unit that makes the test programs' precompiled header
// (tests/CMakeLists.txt); it has nothing of its own.
