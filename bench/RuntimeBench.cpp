// Costs on the path of every entry point and fired trigger: formatting a
// trace text, and finding a trigger item in a map of trigger keys.
#include "frame/TraceText.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_FormatTraceText(benchmark::State& state)
{
    uint32_t i = 0;
    for (auto _ : state) {
        const char16_t* text = FormatTraceText(u"    [%3.3lu] ##### Subscription Item ID: %s | OCT Item ID: %s", ++i,
                                               u"Channel1.Device1.Tag1", u"Plant.Area.Line.Temperature");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTraceText);

void BM_TriggerMapFind(benchmark::State& state)
{
    const int64_t count = state.range(0);
    HGCmnList map;
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kMapOfObjectsByNumber;
    map.create(options);
    std::vector<HGCmnObject*> objects;
    for (int64_t i = 0; i < count; ++i) {
        auto* object = new HGCmnObject();
        uintptr_t key = 0;
        object->GetNumericKey(&key);
        map.add(object, HGCmnListKey::numeric(key));
        objects.push_back(object);
    }
    size_t next = 0;
    for (auto _ : state) {
        uintptr_t key = 0;
        objects[next]->GetNumericKey(&key);
        next = (next + 1) % objects.size();
        auto* found = static_cast<HGCmnObject*>(map.findByKey(HGCmnListKey::numeric(key)));
        benchmark::DoNotOptimize(found);
        if (found)
            found->Release();
    }
    map.destroy();
    for (HGCmnObject* object : objects)
        object->Release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerMapFind)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
