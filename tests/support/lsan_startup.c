// Under LeakSanitizer: what is allocated while the shared libraries load at start-up, before main
// (their initializers), is left out of the leak report. GLib's initializer allocates the first block
// of its quark table there and drops it on purpose when the table grows (readers never lock it).
// GLib is built without frame pointers, so the allocation's stack, unwound the fast way, shows no
// more than g_malloc; leaving the start-up out is what keeps it from hiding anything else.
#include <sanitizer/lsan_interface.h>

static void kelo_leak_checks_off(void) { __lsan_disable(); }

// The executable's pre-initializers run before any shared library's initializer (and after the
// sanitizer's own, which comes first in the link); its initializers run after all of them.
__attribute__((section(".preinit_array"),
               used)) static void (*const kelo_leak_checks_off_at_start)(void) = kelo_leak_checks_off;

__attribute__((constructor(101))) static void kelo_leak_checks_on(void) { __lsan_enable(); }
