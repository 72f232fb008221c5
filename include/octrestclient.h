/*
 * octrestclient.h - the whole contract between a data-gateway host and the
 * REST client plug-in (liboctrestclient.so).
 *
 * A host needs nothing but this header and the shared library. It loads the
 * library (dlopen), looks up the exports declared at the end of this file
 * (dlsym), calls OCTInitialize once with its callback table, then OCTAddTask
 * once per host task, and from then on OCTFireTrigger whenever one of its
 * triggers fires. OCTTerminate undoes OCTInitialize.
 *
 * Conventions of this interface:
 *  - Texts are zero-terminated UTF-16 (char16_t). A null text is the empty
 *    text unless a field says otherwise. Texts handed to the plug-in are only
 *    read during the call, except the trigger descriptors and definitions,
 *    which must live as long as the host task.
 *  - Status codes are 32-bit: OCT_S_OK (0) for success, OCT_E_FAIL
 *    (0x80004005) for failure. OCTGetValueForSystemItem also returns 1 when it
 *    stored nothing.
 *  - Words that hold an address (trigger keys, the condition context) are
 *    pointer-sized (uintptr_t). Task handles, task indexes, levels, counts and
 *    sizes are 32-bit.
 *  - No C++ exception ever leaves an export.
 *  - Memory inside variants (BSTR texts, arrays) is allocated with the C
 *    library's malloc and freed with free, in the layouts given below, so that
 *    host and plug-in can free what the other allocated. Use the inline
 *    helpers of this header to build them. The plug-in clears every variant
 *    it receives with these same layouts (OctVariantClear), so the variant
 *    records of a value block and what they hold must come from the
 *    allocator the host's OctHostFreeFn frees and the C library's free
 *    respectively: a host whose OctHostFreeFn is free() (the simplest
 *    choice) uses malloc for all of it.
 *
 * System items (OCTGetValueForSystemItem). The node name of a connection
 * item is "_System.Data_Destination.<kind>.<connection>", of an action item
 * "_System.Data_Destination.<kind>.<connection>.<action>": five or six parts
 * split at "."; <kind> is the host's own text (never read), the connection
 * is found by its name (case-sensitive) in part 3, the action in part 4.
 * Names that contain "." cannot be addressed. Plug-in items take no node
 * name (null is fine). Types: T text (OCT_VT_BSTR), U OCT_VT_UI4, D
 * OCT_VT_DATE.
 *
 *   REST NoSQL level       type  item
 *    44   59   plug-in      U    Number Of Pending Requests
 *    45   60   plug-in      U    Number Of Pending Replies
 *    31   46   connection   T    Connection Name
 *    32   47   connection   T    HTTP REST Server URI / NoSQL Server URI
 *    33   48   connection   U    Number Of Sent Requests
 *    34   49   connection   T    User Authentication Type
 *    63   67   connection   U    Total Number Of Pending Requests
 *    64   68   connection   U    Number Of Store&Forward Pending Requests
 *    65   69   connection   U    Number Of Queue Pending Requests
 *    66   70   connection   U    Number Of Pending Replies
 *    73   74   connection   U    Total Number Of Dropped Requests
 *    35   50   action       T    Action Name
 *    36   51   action       T    HTTP Request Type
 *    37   52   action       T    Trigger Type
 *    38   53   action       T    Trigger Settings
 *    39   54   action       U    Number Of Sent Requests
 *    40   55   action       U    Number Of Failed Requests
 *    61   62   action       U    Number Of Timed Out Requests
 *    42   57   action       T    Request Payload Format
 *    43   58   action       D    Last Execution Time
 *    71   72   action       U    Number Of Dropped Requests
 *
 * A connection item is answered by the first connection of that name, of
 * whichever kind; the REST ids address REST connections' values and the
 * NoSQL ids CouchDB and MongoDB connections'.
 */
#ifndef OCTRESTCLIENT_H
#define OCTRESTCLIENT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes
 * ---------------------------------------------------------------------- */

typedef uint32_t OctStatus;

#define OCT_S_OK ((OctStatus)0u)
/* OCTGetValueForSystemItem: no value was stored. */
#define OCT_S_NOVALUE ((OctStatus)1u)
#define OCT_E_FAIL ((OctStatus)0x80004005u)

/* ------------------------------------------------------------------------
 * Variant: a 16-byte tagged value with the OLE automation type codes.
 * ---------------------------------------------------------------------- */

typedef uint16_t OctVarType;

enum {
    OCT_VT_EMPTY = 0,
    OCT_VT_I2 = 2,
    OCT_VT_I4 = 3,
    OCT_VT_R4 = 4,
    OCT_VT_R8 = 5,
    OCT_VT_CY = 6,      /* currency: 64-bit integer scaled by 10 000 */
    OCT_VT_DATE = 7,    /* days since 1899-12-30 00:00, as a double */
    OCT_VT_BSTR = 8,
    OCT_VT_BOOL = 11,   /* 16-bit: -1 true, 0 false */
    OCT_VT_VARIANT = 12, /* only as the element type of an array */
    OCT_VT_I1 = 16,
    OCT_VT_UI1 = 17,
    OCT_VT_UI2 = 18,
    OCT_VT_UI4 = 19,
    OCT_VT_I8 = 20,
    OCT_VT_UI8 = 21,
    OCT_VT_INT = 22,    /* 32-bit */
    OCT_VT_UINT = 23,   /* 32-bit */
    OCT_VT_ARRAY = 0x2000 /* ORed with the element type: one-dimensional array */
};

#define OCT_VARIANT_TRUE ((int16_t)-1)
#define OCT_VARIANT_FALSE ((int16_t)0)

struct OctSafeArray;

/*
 * A BSTR points at the first UTF-16 unit of a text. The 32-bit word right
 * before it holds the length in bytes (without the terminator), and a zero
 * unit follows the text. The whole block, prefix included, comes from malloc.
 */
typedef char16_t *OctBstr;

typedef struct OctVariant {
    OctVarType vt;
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t reserved3;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int32_t intVal;
        uint32_t uintVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;
        int64_t cyVal;
        double date;
        int16_t boolVal;
        OctBstr bstrVal;
        struct OctSafeArray *parray;
    } u;
} OctVariant;

/*
 * A one-dimensional array. `data` holds elementCount elements of elementSize
 * bytes, malloc'ed; the array record itself is malloc'ed too. Elements of
 * type OCT_VT_BSTR are OctBstr pointers (each owned by the array), elements of
 * type OCT_VT_VARIANT are OctVariant values (each owned by the array).
 */
typedef struct OctSafeArray {
    uint16_t dimensions;  /* always 1 */
    OctVarType vt;        /* element type, without OCT_VT_ARRAY */
    uint32_t elementSize; /* bytes per element */
    int32_t lowerBound;
    uint32_t elementCount;
    void *data;
} OctSafeArray;

/* A FILETIME: 100-ns units since 1601-01-01 00:00 UTC; 0 means none. */
typedef uint64_t OctFileTime;

/* ------------------------------------------------------------------------
 * Host records
 * ---------------------------------------------------------------------- */

/* One host item; handed to OCTAddTask and inside every OctValueBlock. */
typedef struct OctItemRecord {
    uint32_t hostWord0;                  /* not read */
    const char16_t *subscriptionItemId;  /* text */
    const char16_t *itemId;              /* text, the "OCT Item ID" */
    uint32_t hostWords[3];               /* not read; copied with the record */
} OctItemRecord;

/* The names of a trigger; optional. */
typedef struct OctTriggerDescription {
    uint32_t hostWord0;           /* not read */
    const char16_t *name;
    const char16_t *preferredName; /* used instead of name when not null */
} OctTriggerDescription;

struct OctTriggerDefinition;

/*
 * Host memory that lives as long as the host task. Its address is the
 * trigger key.
 *
 * Of the two fields called "trigger type", this `type` is the one the
 * actions use: it is read once per action when OCTAddTask adds the trigger
 * and decides which placeholders the actions accept and what the "Trigger
 * Type" system item says. OctTriggerData.type is only traced by
 * OCTFireTrigger. `definition->kind` only chooses the "Trigger Settings"
 * text. A host sets all three alike.
 */
typedef struct OctTriggerDescriptor {
    uint8_t type; /* 1 item, 2 variable, 3 data change, 4 timer */
    const struct OctTriggerDefinition *definition;
} OctTriggerDescriptor;

/* Trigger kinds and types. */
enum {
    OCT_TRIGGER_ITEM = 1,
    OCT_TRIGGER_VARIABLE = 2,
    OCT_TRIGGER_DATA_CHANGE = 3,
    OCT_TRIGGER_TIMER = 4
};

/*
 * The settings of a trigger, read by the plug-in to describe the trigger in
 * its system items ("Trigger Settings"). Read once, during OCTAddTask; like
 * the descriptor it must stay valid as long as the host task.
 *
 * The two kinds of field a host's own runtime would hold as objects are laid
 * out plainly:
 *  - a text is one pointer to a zero-terminated UTF-16 buffer, null for
 *    empty (variableName, itemName, and every timer entry);
 *  - the list of timer entries (intervals or schedule entries, in order) is
 *    a plain array of timerEntryCount such text pointers, null when there
 *    are none. The plug-in writes the entries one after the other without
 *    reading them, e.g. {"1000", "ms"} for an interval of 1000 ms, or
 *    {"08:00", "12:00"} for a schedule.
 */
typedef struct OctTriggerDefinition {
    uint8_t kind;                   /* 1 item, 2 variable, 3 data change, 4 timer */
    const char16_t *variableName;   /* kind 2: variable name; kind 4: timer name */
    const char16_t *itemName;       /* kind 1 */
    uint32_t timerMode;             /* 0 interval, 1 schedule */
    uint32_t timerEntryCount;
    const char16_t *const *timerEntries;
} OctTriggerDefinition;

/* One trigger of a host task, handed to OCTAddTask. */
typedef struct OctTriggerRecord {
    /* The address of the host's OctTriggerDescriptor; 0 means no trigger.
     * The same value is later given to OCTFireTrigger. */
    uintptr_t key;
    /* The trigger's configuration text: the request lines of this trigger. */
    const char16_t *configText;
    const OctTriggerDescription *description; /* may be null */
} OctTriggerRecord;

/* The values of a set of items. */
typedef struct OctValueRecord {
    /* The value. In a block from OctHostGetItemValuesFn the record comes
     * from the allocator OctHostFreeFn frees, what it holds from malloc. */
    OctVariant *value;
    uint16_t quality;     /* 16-bit OPC quality code */
    uint16_t unused;
    OctFileTime timestamp; /* 0 means no timestamp */
} OctValueRecord;

typedef struct OctValueBlock {
    int32_t count;           /* n */
    OctItemRecord *items;    /* n item records */
    OctValueRecord *values;  /* n value records */
    uint32_t *words;         /* n words, not read */
} OctValueBlock;

/* What the host hands to OCTFireTrigger. */
typedef struct OctTriggerData {
    uint8_t type;          /* trigger type code; only traced (see OctTriggerDescriptor) */
    uint8_t unused[3];
    /* Passed unchanged as second argument of OCTHostCheckCondition. */
    uintptr_t conditionContext;
    /* The items whose data changed; may be null. Owned by the host. */
    OctValueBlock *dataChanged;
} OctTriggerData;

/* ------------------------------------------------------------------------
 * The host callback table: 21 entries in this order. Every entry may be
 * called from any thread of the plug-in, including its worker threads; the
 * plug-in checks each entry for null before it calls it.
 * ---------------------------------------------------------------------- */

/* Level 0 errors in configuration and placeholders, 1 invalid keys and false
 * conditions, 2 execution decisions and failed requests, 3 life cycle and
 * detail. The text is only read during the call. */
typedef void (*OctHostTraceFn)(uint32_t taskHandle, uint32_t level, const char16_t *text);

/* Memory that OctHostFreeFn accepts. */
typedef void *(*OctHostAllocFn)(uint32_t size);

/* Frees memory from OctHostAllocFn, and every value block (its three arrays,
 * its variants) that the host hands out from OctHostGetItemValuesFn. The
 * plug-in also builds blocks of its own with OctHostAllocFn and frees them
 * here, so the two must match. */
typedef void (*OctHostFreeFn)(void *memory);

/* Returns 1 when the condition keyword holds for the value block. */
typedef int32_t (*OctHostCheckConditionFn)(uint32_t taskIndex, uintptr_t conditionContext,
                                           const char16_t *keyword, const OctValueBlock *block);

/* Returns nonzero when the item is known; then *block (possibly null) and
 * *flag (0 or 1: 1 asks for every value of the block to be sent, 0 for the
 * newest only) are set.
 *
 * `itemName` is not an item name: it is the whole placeholder text, markers
 * included, e.g. u"#%-ItemValue%Line1.Speed-%#" or
 * u"#%-ItemTimestamp%Line1.Speed%Extra-%#". A placeholder without a source
 * arrives with the name of the trigger (its OctTriggerDescription) filled in
 * as the source: u"#%-ItemValue%TriggerName%-%#". The host takes the source
 * as its item name: the text after the second "%" up to the next "%", or up
 * to the end marker "-%#" when there is no extra part.
 *
 * The plug-in owns the block: it clears each variant (OctVariantClear: BSTRs
 * and arrays with free), then frees each variant record, the three arrays
 * and the block with OctHostFreeFn. So the block, its arrays and its variant
 * records come from the allocator OctHostFreeFn frees (OctHostAllocFn's, or
 * malloc when OctHostFreeFn is free), and what the variants hold from
 * malloc, as the helpers below build it. A variant of a type this header
 * does not know is not cleared (what it holds is not freed); its record is.
 *
 * The item records of the block are copied by the plug-in while it builds
 * the request, but the texts they point at (subscriptionItemId, itemId) are
 * not: they must stay valid until the OCTFireTrigger call that asked for
 * them returns (requests carry their own copy of every text they send). */
typedef int32_t (*OctHostGetItemValuesFn)(uint32_t taskIndex, const OctTriggerData *data,
                                          const char16_t *itemName, OctValueBlock **block,
                                          uint32_t *flag);

/* Kind codes: 0x20 REST, 0x40 NoSQL. */
typedef void (*OctHostRegisterKindFn)(const uint32_t *kind);
typedef void (*OctHostRegisterConnectionFn)(const uint32_t *kind, const char16_t *connectionName);
typedef void (*OctHostRegisterActionFn)(const uint32_t *kind, const char16_t *connectionName,
                                        const char16_t *actionName);

/* kindName is u"REST" or u"NoSQL". The host fills the five entries (0 not
 * used, 1 trusted folder, 2 default client certificate file, 3 default
 * client private key file, 4 rejected folder) with malloc'ed texts or null;
 * the plug-in frees them with free. All five entries are null on entry; an
 * entry the host leaves null counts as empty. Folders and files are
 * relative to the instance folder. */
typedef void (*OctHostGetCertificateSettingsFn)(const char16_t *kindName, char16_t *texts[5]);

typedef struct OctHostCallbacks {
    void *reserved0;                                        /* 0: not called */
    void *reserved1;                                        /* 1: not called */
    OctHostTraceFn trace;                                   /* 2 */
    OctHostAllocFn alloc;                                   /* 3 */
    OctHostFreeFn free;                                     /* 4 */
    OctHostCheckConditionFn checkCondition;                 /* 5 */
    OctHostGetItemValuesFn getItemValues;                   /* 6 */
    void *reserved7[10];                                    /* 7-16: not called */
    OctHostRegisterKindFn registerKind;                     /* 17 */
    OctHostRegisterConnectionFn registerConnection;         /* 18 */
    OctHostRegisterActionFn registerAction;                 /* 19 */
    OctHostGetCertificateSettingsFn getCertificateSettings; /* 20 */
} OctHostCallbacks;

#define OCT_KIND_REST 0x20u
#define OCT_KIND_NOSQL 0x40u

/* ------------------------------------------------------------------------
 * The host entry points. All but OCTGetValueForSystemItem are serialised by
 * the plug-in; any host thread may call them.
 * ---------------------------------------------------------------------- */

/* Copies the table on the first call; later calls keep the first table. */
typedef OctStatus (*OctInitializeFn)(const OctHostCallbacks *callbacks);
/* OCT_E_FAIL unless initialized. */
typedef OctStatus (*OctTerminateFn)(void);
/* Adds a host task: reads its configuration text and its triggers. On
 * success *taskIndex (if not null) receives the task's index, 1 to 256.
 *
 * triggerKeys and itemRefs each point at a pointer the host owns, which
 * points at an array the host allocated (any allocator; the plug-in never
 * frees or reallocates it): triggerCount uintptr_t entries for the keys,
 * itemCount pointers for the item references. The plug-in writes entry i
 * of the first with the key of trigger i and entry i of the second with
 * &items[i]. Each array is written only when both its pointers (the
 * argument and the array pointer it points at) are not null; either may be
 * null to skip it, independently of the other. The item records therefore
 * must stay where they are as long as the host uses those references.
 *
 * Fails when not initialized, when all 256 slots are taken or when the
 * process command line has no "-instance NAME" option. */
typedef OctStatus (*OctAddTaskFn)(uint32_t taskHandle, const char16_t *configText,
                                  uint32_t triggerCount, const OctTriggerRecord *triggers,
                                  uint32_t itemCount, const OctItemRecord *items,
                                  uint32_t *taskIndex, uintptr_t **triggerKeys,
                                  const OctItemRecord ***itemRefs);
/* Only traced: a task keeps running, its triggers stay and its slot stays
 * taken. `task` is the task handle (the first argument of OCTAddTask), not
 * the task index; it is only passed on to the trace. */
typedef OctStatus (*OctRemoveTaskFn)(uint32_t task);
/* Runs the actions of the trigger; data may be null. taskIndex is the index
 * OCTAddTask returned (not the handle). The actions run on the calling
 * thread before the call returns; the delivery runs later on the plug-in's
 * worker threads. */
typedef OctStatus (*OctFireTriggerFn)(uint32_t taskIndex, uintptr_t triggerKey,
                                      const OctTriggerData *data);
/* Fills *value (an initialised variant whose old content is released) with
 * a system item. OCT_S_OK when stored, OCT_S_NOVALUE when not. nodeName may
 * be null for the plug-in-wide items. */
typedef OctStatus (*OctGetValueForSystemItemFn)(uint32_t itemId, const char16_t *nodeName,
                                                OctVariant *value);

#define OCT_EXPORT_INITIALIZE "OCTInitialize"
#define OCT_EXPORT_TERMINATE "OCTTerminate"
#define OCT_EXPORT_ADD_TASK "OCTAddTask"
#define OCT_EXPORT_REMOVE_TASK "OCTRemoveTask"
#define OCT_EXPORT_FIRE_TRIGGER "OCTFireTrigger"
#define OCT_EXPORT_GET_VALUE_FOR_SYSTEM_ITEM "OCTGetValueForSystemItem"

OctStatus OCTInitialize(const OctHostCallbacks *callbacks);
OctStatus OCTTerminate(void);
OctStatus OCTAddTask(uint32_t taskHandle, const char16_t *configText, uint32_t triggerCount,
                     const OctTriggerRecord *triggers, uint32_t itemCount,
                     const OctItemRecord *items, uint32_t *taskIndex, uintptr_t **triggerKeys,
                     const OctItemRecord ***itemRefs);
OctStatus OCTRemoveTask(uint32_t task);
OctStatus OCTFireTrigger(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData *data);
OctStatus OCTGetValueForSystemItem(uint32_t itemId, const char16_t *nodeName, OctVariant *value);

/* ------------------------------------------------------------------------
 * Helpers for building and freeing variant memory in the shared layout.
 * ---------------------------------------------------------------------- */

/* A BSTR holding `length` units copied from `text` (which may be null when
 * length is 0). Null when out of memory. */
static inline OctBstr OctBstrAllocLen(const char16_t *text, uint32_t length)
{
    if (length > (UINT32_MAX - 6u) / 2u)
        return NULL;
    unsigned char *block = (unsigned char *)malloc(4u + 2u * (size_t)length + 2u);
    if (!block)
        return NULL;
    uint32_t bytes = 2u * length;
    memcpy(block, &bytes, 4u);
    OctBstr units = (OctBstr)(block + 4);
    if (length && text)
        memcpy(units, text, 2u * (size_t)length);
    else if (length)
        memset(units, 0, 2u * (size_t)length);
    units[length] = 0;
    return units;
}

/* A BSTR copy of a zero-terminated text; null text gives an empty BSTR. */
static inline OctBstr OctBstrAlloc(const char16_t *text)
{
    uint32_t length = 0;
    if (text)
        while (text[length])
            ++length;
    return OctBstrAllocLen(text, length);
}

/* Length in UTF-16 units; 0 for null. */
static inline uint32_t OctBstrLen(const char16_t *bstr)
{
    uint32_t bytes = 0;
    if (bstr)
        memcpy(&bytes, (const unsigned char *)bstr - 4, 4u);
    return bytes / 2u;
}

static inline void OctBstrFree(OctBstr bstr)
{
    if (bstr)
        free((unsigned char *)bstr - 4);
}

/* Size of one array element of the given type; 0 for types that cannot be
 * array elements. */
static inline uint32_t OctArrayElementSize(OctVarType vt)
{
    switch (vt) {
    case OCT_VT_I1: case OCT_VT_UI1: return 1u;
    case OCT_VT_I2: case OCT_VT_UI2: case OCT_VT_BOOL: return 2u;
    case OCT_VT_I4: case OCT_VT_UI4: case OCT_VT_INT: case OCT_VT_UINT: case OCT_VT_R4: return 4u;
    case OCT_VT_I8: case OCT_VT_UI8: case OCT_VT_R8: case OCT_VT_CY: case OCT_VT_DATE: return 8u;
    case OCT_VT_BSTR: return (uint32_t)sizeof(OctBstr);
    case OCT_VT_VARIANT: return (uint32_t)sizeof(OctVariant);
    default: return 0u;
    }
}

/* True for the type codes above: a scalar type, or OCT_VT_ARRAY with an
 * element type that arrays can hold. */
static inline int OctVariantTypeIsValid(OctVarType vt)
{
    if ((vt & OCT_VT_ARRAY) != 0)
        return OctArrayElementSize((OctVarType)(vt & ~OCT_VT_ARRAY)) != 0u;
    switch (vt) {
    case OCT_VT_EMPTY: case OCT_VT_I2: case OCT_VT_I4: case OCT_VT_R4: case OCT_VT_R8:
    case OCT_VT_CY: case OCT_VT_DATE: case OCT_VT_BSTR: case OCT_VT_BOOL: case OCT_VT_I1:
    case OCT_VT_UI1: case OCT_VT_UI2: case OCT_VT_UI4: case OCT_VT_I8: case OCT_VT_UI8:
    case OCT_VT_INT: case OCT_VT_UINT:
        return 1;
    default:
        return 0;
    }
}

/* True when an array record can be read safely: one dimension, a known
 * element type with its element size, data present. */
static inline int OctArrayIsWellFormed(const struct OctSafeArray *array);

/* A zero-filled one-dimensional array; null for an unsupported element type
 * or when out of memory. */
static inline OctSafeArray *OctArrayCreate(OctVarType vt, int32_t lowerBound, uint32_t count)
{
    uint32_t size = OctArrayElementSize(vt);
    if (size == 0u)
        return NULL;
    OctSafeArray *array = (OctSafeArray *)calloc(1, sizeof(OctSafeArray));
    if (!array)
        return NULL;
    array->data = calloc(count ? count : 1u, size);
    if (!array->data) {
        free(array);
        return NULL;
    }
    array->dimensions = 1;
    array->vt = vt;
    array->elementSize = size;
    array->lowerBound = lowerBound;
    array->elementCount = count;
    return array;
}

static inline void OctArrayDestroy(OctSafeArray *array);

static inline int OctArrayIsWellFormed(const OctSafeArray *array)
{
    return array && array->dimensions == 1 && OctArrayElementSize(array->vt) != 0u &&
           array->elementSize == OctArrayElementSize(array->vt) && array->data != NULL;
}

/* Frees what the variant owns and makes it empty. A variant of a type this
 * header does not know is left alone (its memory cannot be named); 0 then,
 * 1 otherwise. */
static inline int OctVariantClear(OctVariant *variant)
{
    if (!variant)
        return 1;
    if (!OctVariantTypeIsValid(variant->vt))
        return 0;
    if (variant->vt == OCT_VT_BSTR)
        OctBstrFree(variant->u.bstrVal);
    else if ((variant->vt & OCT_VT_ARRAY) != 0)
        OctArrayDestroy(variant->u.parray);
    memset(variant, 0, sizeof(*variant));
    return 1;
}

/* Frees the array, its elements included. A record that is not well formed
 * is not read: only the record itself is freed. */
static inline void OctArrayDestroy(OctSafeArray *array)
{
    if (!array)
        return;
    if (!OctArrayIsWellFormed(array) && array->elementCount != 0u) {
        free(array);
        return;
    }
    if (array->data) {
        uint32_t i;
        if (array->vt == OCT_VT_BSTR) {
            for (i = 0; i < array->elementCount; ++i)
                OctBstrFree(((OctBstr *)array->data)[i]);
        } else if (array->vt == OCT_VT_VARIANT) {
            for (i = 0; i < array->elementCount; ++i)
                OctVariantClear(&((OctVariant *)array->data)[i]);
        }
        free(array->data);
    }
    free(array);
}

static inline OctStatus OctVariantCopy(OctVariant *destination, const OctVariant *source);

/* A deep copy of an array into *copy; OCT_E_FAIL when the array is not well
 * formed or memory runs out. */
static inline OctStatus OctArrayCopy(const OctSafeArray *source, OctSafeArray **copy)
{
    if (!source || !copy || !OctArrayIsWellFormed(source))
        return OCT_E_FAIL;
    OctSafeArray *array = OctArrayCreate(source->vt, source->lowerBound, source->elementCount);
    if (!array)
        return OCT_E_FAIL;
    uint32_t i;
    if (source->vt == OCT_VT_BSTR) {
        for (i = 0; i < source->elementCount; ++i) {
            const OctBstr text = ((const OctBstr *)source->data)[i];
            if (!text)
                continue;
            OctBstr duplicate = OctBstrAllocLen(text, OctBstrLen(text));
            if (!duplicate) {
                OctArrayDestroy(array);
                return OCT_E_FAIL;
            }
            ((OctBstr *)array->data)[i] = duplicate;
        }
    } else if (source->vt == OCT_VT_VARIANT) {
        for (i = 0; i < source->elementCount; ++i) {
            if (OctVariantCopy(&((OctVariant *)array->data)[i], &((const OctVariant *)source->data)[i]) != OCT_S_OK) {
                OctArrayDestroy(array);
                return OCT_E_FAIL;
            }
        }
    } else if (source->elementCount) {
        memcpy(array->data, source->data, (size_t)source->elementCount * source->elementSize);
    }
    *copy = array;
    return OCT_S_OK;
}

/* Makes *destination a deep copy of *source, releasing what it held.
 * OCT_E_FAIL (destination untouched) for a type this header does not know,
 * an array that is not well formed, or out of memory. */
static inline OctStatus OctVariantCopy(OctVariant *destination, const OctVariant *source)
{
    if (!destination || !source || !OctVariantTypeIsValid(source->vt) || !OctVariantTypeIsValid(destination->vt))
        return OCT_E_FAIL;
    if (destination == source)
        return OCT_S_OK;
    OctVariant copy = *source;
    if (source->vt == OCT_VT_BSTR && source->u.bstrVal) {
        copy.u.bstrVal = OctBstrAllocLen(source->u.bstrVal, OctBstrLen(source->u.bstrVal));
        if (!copy.u.bstrVal)
            return OCT_E_FAIL;
    } else if ((source->vt & OCT_VT_ARRAY) != 0 && source->u.parray) {
        if (OctArrayCopy(source->u.parray, &copy.u.parray) != OCT_S_OK)
            return OCT_E_FAIL;
    }
    OctVariantClear(destination);
    *destination = copy;
    return OCT_S_OK;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OCTRESTCLIENT_H */
