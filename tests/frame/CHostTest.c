/* A host written in C against the public header alone: it loads the
 * plug-in, initializes it, adds a task, fires a trigger and terminates,
 * checking status codes and traces. Exits 0 when every check held. Started
 * with "-instance CHost" on its command line (see CMakeLists.txt). */
#include "octrestclient.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

/* CHECK counts a failed condition here and goes on, so one run reports several failures; main
   turns a count above zero into exit code 1. */
static int g_failures = 0;
/* The plug-in traces from its worker threads too. */
static atomic_int g_traces = 0;
static atomic_int g_invalidKeyTraces = 0;
static int g_kinds = 0;

#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++g_failures;                                                     \
        }                                                                     \
    } while (0)

static int equals(const char16_t *text, const char *ascii)
{
    /* A text shorter than ascii differs at its terminating 0, so the loop stops before reading
       past its end. The last test refuses a longer text: "ab" does not equal "abc". */
    size_t i = 0;
    for (; ascii[i]; ++i)
        if (text[i] != (char16_t)(unsigned char)ascii[i])
            return 0;
    return text[i] == 0;
}

static void trace(uint32_t taskHandle, uint32_t level, const char16_t *text)
{
    (void)taskHandle;
    ++g_traces;
    /* The text carries the key 0xBEEF that main fires, so other traces raise g_traces alone. */
    if (level == 1 && equals(text, "ExecuteActions: Invalid trigger key: 0xBEEF"))
        ++g_invalidKeyTraces;
}

static void registerKind(const uint32_t *kind)
{
    if (kind && (*kind == OCT_KIND_REST || *kind == OCT_KIND_NOSQL))
        ++g_kinds;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: c_host_test PLUGIN -instance NAME\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    OctInitializeFn initialize = (OctInitializeFn)dlsym(library, OCT_EXPORT_INITIALIZE);
    OctTerminateFn terminate = (OctTerminateFn)dlsym(library, OCT_EXPORT_TERMINATE);
    OctAddTaskFn addTask = (OctAddTaskFn)dlsym(library, OCT_EXPORT_ADD_TASK);
    OctFireTriggerFn fireTrigger = (OctFireTriggerFn)dlsym(library, OCT_EXPORT_FIRE_TRIGGER);
    OctGetValueForSystemItemFn getValue =
        (OctGetValueForSystemItemFn)dlsym(library, OCT_EXPORT_GET_VALUE_FOR_SYSTEM_ITEM);
    /* The pointers are called below, so an export that was not found ends the run here instead of
       in a call through null. */
    CHECK(initialize && terminate && addTask && fireTrigger && getValue);
    if (g_failures)
        return 1;

    OctHostCallbacks callbacks;
    /* Zeroing leaves the callbacks this host does not provide null. */
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.trace = trace;
    callbacks.registerKind = registerKind;

    /* Terminating before the first initialize has to fail, and must not disturb the initialize
       that follows. */
    CHECK(terminate() == OCT_E_FAIL);
    CHECK(initialize(&callbacks) == OCT_S_OK);

    uint32_t index = 0;
    CHECK(addTask(11, u"", 0, NULL, 0, NULL, &index, NULL, NULL) == OCT_S_OK);
    CHECK(index == 1);
    /* A single task registers both kinds, hence 2. */
    CHECK(g_kinds == 2);
    /* No trigger was added, so the key is unknown. The status is still OCT_S_OK; the error shows
       only as a trace, which must have arrived when the call returns. */
    CHECK(fireTrigger(index, 0xBEEF, NULL) == OCT_S_OK);
    CHECK(g_invalidKeyTraces == 1);

    OctVariant value;
    memset(&value, 0, sizeof value);
    CHECK(getValue(44, NULL, &value) == OCT_S_OK);
    CHECK(value.vt == OCT_VT_UI4 && value.u.ulVal == 0);
    /* A null node name is answered, an empty one gives no value. */
    CHECK(getValue(44, u"", &value) == OCT_S_NOVALUE);

    CHECK(terminate() == OCT_S_OK);
    CHECK(terminate() == OCT_E_FAIL);
    CHECK(g_traces > 0);
    dlclose(library);

    if (g_failures == 0)
        printf("c_host_test: every check held\n");
    return g_failures ? 1 : 0;
}
