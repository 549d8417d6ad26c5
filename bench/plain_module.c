/* A small plain shared library: what loading a library costs a runtime
   when nothing runs at load time, for the serverless load benchmark. */
int plain_module_answer(void) { return 42; }
