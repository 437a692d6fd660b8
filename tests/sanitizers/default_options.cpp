// Sanitizer options compiled into every program of a sanitizer build.
//
// The process tests start the launcher and the sample plugin with an
// environment of their own (PATH and HOME only), so options given in the
// environment never reach them. These defaults make every report end the
// process that made it with a failing status, whoever started it; options in
// the environment still take precedence.
extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

}  // extern "C"
