// Starts and ends the JavaScript engine of WebKitGTK many times in a program that is linked like the
// desktop program and holds a std::shared_ptr of its own, so that the program carries its own copy
// of the control block's code. Each context that ends takes its engine down (JSC::VM::~VM), which
// releases the engine's own shared pointers. That code must stay the engine's: were the program's
// copy bound in its place, the sanitizer build would check the engine's objects (built without
// RTTI) against types they do not carry and abort. Ends with 0 and "engine teardown: ok".
#include <jsc/jsc.h>

#include <cstdio>
#include <memory>
#include <string>

int main() {
  auto held = std::make_shared<std::string>("kept by the program");
  for (int i = 0; i < 20; ++i) {
    JSCContext* context = jsc_context_new();
    JSCValue* value =
        jsc_context_evaluate(context, "let a = []; for (let i = 0; i < 1000; ++i) a.push({i}); a.length", -1);
    const int length = jsc_value_to_int32(value);
    g_object_unref(value);
    g_object_unref(context);
    if (length != 1000) {
      std::fprintf(stderr, "engine teardown: evaluation gave %d\n", length);
      return 1;
    }
  }
  held.reset();
  std::puts("engine teardown: ok");
  return 0;
}
