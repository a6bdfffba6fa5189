// The window tests' program: fontconfig keeps its configuration until the
// process ends and Qt never frees it, so the leak check at exit would fail
// every test that shows a widget. Only that library's memory is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
