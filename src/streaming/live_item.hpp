// One item of a reader's live phase, taken from its object's queue_.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

struct LiveItem {
    Object item;
    bool last;  // the stream is gone and its rows are all taken: `item` is -4 and the reader ends
};

// The next row of `object.queue_` as a reader yields it: -4 for the `failure_marker`, else the
// row split at ",".
LiveItem next_live_item(const Object& object);

}  // namespace base::streaming
