#include "delivery/RequestQueue.h"

// Being written.
RequestQueue::RequestQueue() {}
RequestQueue::~RequestQueue() {}
void RequestQueue::run() {}
