/*
 * A gateway host written in C against include/octrestclient.h alone: it
 * loads the plug-in, adds one task with one item trigger, fires it, reads
 * a system item and terminates. Every step that fails prints "FAIL: ..."
 * and ends the program with 1; the last line is "OK" on success.
 *
 * Usage: chost PLUGIN HOST:PORT -instance NAME
 *
 * The answers it gives follow the header: the value callback receives the
 * whole placeholder text and takes the item name from it; the blocks it
 * returns come from malloc, because its free callback is free().
 */
#include "octrestclient.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char16_t kItemName[] = u"Line1.Speed";
static const char16_t kItemId[] = u"Line1.Speed";
static const char16_t kPlaceholder[] = u"#%-ItemValue%Line1.Speed-%#";

/* What the value callback was asked, for the final checks. Written on the
 * firing thread (this program's main thread) only. */
static int g_placeholderCalls;
static int g_unexpectedNames;

static void fail(const char *what)
{
    printf("FAIL: %s\n", what);
    fflush(stdout);
    exit(1);
}

/* UTF-16 to ASCII for printing; other units become '?'. */
static void printText(const char *prefix, const char16_t *text)
{
    printf("%s", prefix);
    for (; text && *text; ++text)
        putchar(*text < 128 ? (int)*text : '?');
    putchar('\n');
}

static int sameText(const char16_t *a, const char16_t *b)
{
    if (!a || !b)
        return 0;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void hostTrace(uint32_t taskHandle, uint32_t level, const char16_t *text)
{
    (void)taskHandle;
    if (level == 0)
        printText("trace0: ", text);
}

static void *hostAlloc(uint32_t size)
{
    return malloc(size ? size : 1u);
}

static void hostFree(void *memory)
{
    free(memory);
}

static int32_t hostCheckCondition(uint32_t taskIndex, uintptr_t context, const char16_t *keyword,
                                  const OctValueBlock *block)
{
    (void)taskIndex;
    (void)context;
    (void)block;
    return sameText(keyword, u"Default") ? 1 : 0;
}

/* The source of a placeholder "#%-Type%Source%Extra-%#" or
 * "#%-Type%Source-%#": the text after the second '%' up to the next '%', or
 * up to the end marker "-%#" when no extra part follows; copied into `name`
 * (at most 63 units). */
static void placeholderSource(const char16_t *placeholder, char16_t name[64])
{
    int percent = 0;
    int length = 0;
    for (; *placeholder; ++placeholder) {
        if (*placeholder == u'%') {
            if (++percent == 3)
                break;
            continue;
        }
        if (percent == 2 && length < 63)
            name[length++] = *placeholder;
    }
    if (percent == 3 && placeholder[1] == u'#' && length > 0 && name[length - 1] == u'-')
        --length;
    name[length] = 0;
}

static int32_t hostGetItemValues(uint32_t taskIndex, const OctTriggerData *data, const char16_t *itemName,
                                 OctValueBlock **block, uint32_t *flag)
{
    (void)taskIndex;
    (void)data;
    printText("asked: ", itemName);
    char16_t source[64];
    placeholderSource(itemName, source);
    if (!sameText(itemName, kPlaceholder) || !sameText(source, kItemName)) {
        ++g_unexpectedNames;
        return 0;
    }
    ++g_placeholderCalls;

    /* Everything from malloc: hostFree is free(), and the variant's own
     * memory (none for a double) would be freed with free too. */
    OctValueBlock *result = (OctValueBlock *)malloc(sizeof(OctValueBlock));
    OctItemRecord *items = (OctItemRecord *)calloc(1, sizeof(OctItemRecord));
    OctValueRecord *values = (OctValueRecord *)calloc(1, sizeof(OctValueRecord));
    uint32_t *words = (uint32_t *)calloc(1, sizeof(uint32_t));
    OctVariant *value = (OctVariant *)calloc(1, sizeof(OctVariant));
    if (!result || !items || !values || !words || !value)
        fail("out of memory");
    /* Static texts: they outlive the firing. */
    items[0].itemId = kItemId;
    items[0].subscriptionItemId = kItemId;
    value->vt = OCT_VT_R8;
    value->u.dblVal = 42.5;
    values[0].value = value;
    values[0].quality = 0xC0;
    values[0].timestamp = 0;
    result->count = 1;
    result->items = items;
    result->values = values;
    result->words = words;
    *block = result;
    *flag = 0;
    return 1;
}

static void hostGetCertificateSettings(const char16_t *kindName, char16_t *texts[5])
{
    (void)kindName;
    int i;
    for (i = 0; i < 5; ++i) {
        if (texts[i] != NULL)
            fail("certificate entries are not null on entry");
    }
}

static void *symbol(void *library, const char *name)
{
    void *address = dlsym(library, name);
    if (!address) {
        printf("FAIL: no export %s\n", name);
        exit(1);
    }
    return address;
}

static double secondsNow(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* ASCII to a static UTF-16 buffer of at most 1023 units. */
static const char16_t *utf16(const char *text, char16_t buffer[1024])
{
    size_t i;
    for (i = 0; text[i] && i < 1023; ++i)
        buffer[i] = (char16_t)(unsigned char)text[i];
    buffer[i] = 0;
    return buffer;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        printf("FAIL: usage: chost PLUGIN HOST:PORT -instance NAME\n");
        return 1;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("FAIL: dlopen: %s\n", dlerror());
        return 1;
    }
    OctInitializeFn initialize = (OctInitializeFn)symbol(library, OCT_EXPORT_INITIALIZE);
    OctTerminateFn terminate = (OctTerminateFn)symbol(library, OCT_EXPORT_TERMINATE);
    OctAddTaskFn addTask = (OctAddTaskFn)symbol(library, OCT_EXPORT_ADD_TASK);
    OctRemoveTaskFn removeTask = (OctRemoveTaskFn)symbol(library, OCT_EXPORT_REMOVE_TASK);
    OctFireTriggerFn fireTrigger = (OctFireTriggerFn)symbol(library, OCT_EXPORT_FIRE_TRIGGER);
    OctGetValueForSystemItemFn systemItem =
        (OctGetValueForSystemItemFn)symbol(library, OCT_EXPORT_GET_VALUE_FOR_SYSTEM_ITEM);

    OctHostCallbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.trace = hostTrace;
    callbacks.alloc = hostAlloc;
    callbacks.free = hostFree;
    callbacks.checkCondition = hostCheckCondition;
    callbacks.getItemValues = hostGetItemValues;
    callbacks.getCertificateSettings = hostGetCertificateSettings;
    if (initialize(&callbacks) != OCT_S_OK)
        fail("OCTInitialize");

    /* The task's configuration: one REST connection to the server. */
    static char16_t configBuffer[1024];
    char configText[1024];
    snprintf(configText, sizeof(configText),
             "REST\tt1\tReceiver\tActive\tHTTP\t%s/api\tAnonymous\tx\tx\t5\tInactive\tsaf\t1\t1000\tOff\tFALSE"
             "\t100\tutc\t\tFALSE\t0\n",
             argv[2]);
    /* The trigger's own text: one request line. */
    static const char16_t triggerText[] =
        u"REST_REQ\tDefault\tt1\tPost\tActive\t\"items\"\tPOST\t{}\t{\"speed\": #%-ItemValue%Line1.Speed-%#}"
        u"\tapplication/json\tx\n";

    /* Host memory that lives as long as the task; its address is the key. */
    static const OctTriggerDefinition definition = {OCT_TRIGGER_ITEM, NULL, kItemName, 0, 0, NULL};
    static const OctTriggerDescriptor descriptor = {OCT_TRIGGER_ITEM, &definition};
    static const OctTriggerDescription description = {0, u"SpeedChanged", NULL};
    OctTriggerRecord trigger;
    trigger.key = (uintptr_t)&descriptor;
    trigger.configText = triggerText;
    trigger.description = &description;
    static OctItemRecord item;
    item.itemId = kItemId;
    item.subscriptionItemId = kItemId;

    /* The host allocates both arrays, one entry per trigger and per item. */
    uintptr_t keyArray[1] = {0};
    const OctItemRecord *refArray[1] = {NULL};
    uintptr_t *keys = keyArray;
    const OctItemRecord **refs = refArray;
    uint32_t taskIndex = 0;
    const uint32_t taskHandle = 7001;
    if (addTask(taskHandle, utf16(configText, configBuffer), 1, &trigger, 1, &item, &taskIndex, &keys, &refs) !=
        OCT_S_OK)
        fail("OCTAddTask");
    if (taskIndex < 1 || taskIndex > 256)
        fail("task index out of range");
    if (keyArray[0] != trigger.key)
        fail("trigger key not written back");
    if (refArray[0] != &item)
        fail("item reference not written back");
    printf("task index %u\n", (unsigned)taskIndex);

    OctTriggerData data;
    memset(&data, 0, sizeof(data));
    data.type = OCT_TRIGGER_ITEM;
    if (fireTrigger(taskIndex, trigger.key, &data) != OCT_S_OK)
        fail("OCTFireTrigger");
    if (g_placeholderCalls != 1 || g_unexpectedNames != 0)
        fail("the value callback was not asked for the whole placeholder exactly once");

    /* Action item 39, "Number Of Sent Requests", until the request went. */
    const double deadline = secondsNow() + 15.0;
    uint32_t sent = 0;
    for (;;) {
        OctVariant value;
        memset(&value, 0, sizeof(value));
        const OctStatus status = systemItem(39, u"_System.Data_Destination.REST.Receiver.Post", &value);
        if (status == OCT_S_OK && value.vt == OCT_VT_UI4)
            sent = value.u.ulVal;
        OctVariantClear(&value);
        if (sent >= 1 || secondsNow() > deadline)
            break;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    if (sent != 1)
        fail("the action did not count its request as sent");

    /* A text item of the connection, and a plug-in item without node name. */
    OctVariant name;
    memset(&name, 0, sizeof(name));
    if (systemItem(31, u"_System.Data_Destination.REST.Receiver", &name) != OCT_S_OK || name.vt != OCT_VT_BSTR ||
        !sameText(name.u.bstrVal, u"Receiver"))
        fail("connection name item");
    OctVariantClear(&name);
    OctVariant pending;
    memset(&pending, 0, sizeof(pending));
    if (systemItem(44, NULL, &pending) != OCT_S_OK || pending.vt != OCT_VT_UI4)
        fail("pending requests item");
    OctVariantClear(&pending);

    /* The handle, not the index; only traced. */
    if (removeTask(taskHandle) != OCT_S_OK)
        fail("OCTRemoveTask");
    if (terminate() != OCT_S_OK)
        fail("OCTTerminate");
    if (terminate() == OCT_S_OK)
        fail("a second OCTTerminate succeeded");
    printf("OK\n");
    fflush(stdout);
    return 0;
}
