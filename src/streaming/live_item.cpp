// The live phase's item: a row of queue_ as the readers yield it.
#include "streaming/live_item.hpp"

#include "streaming/take_row.hpp"

namespace base::streaming {

LiveItem next_live_item(const Object& object) {
    Object rec_data = take_row(object);
    if (!rec_data) return {Object::integer(failure_code), true};
    if (rec_data.equals(text::failure_marker)) return {Object::integer(failure_code), false};
    return {cpy::split(rec_data, text::comma), false};
}

}  // namespace base::streaming
