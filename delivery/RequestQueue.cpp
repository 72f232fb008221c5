#include "delivery/RequestQueue.h"

#include <QTimer>

// Being written.
RequestQueue::RequestQueue() {}
RequestQueue::~RequestQueue() {}
void RequestQueue::run() {}
