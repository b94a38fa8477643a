// The kind of a row's destination.
#include "decide/destinations.h"

namespace kestav {

destination destination_of(const module_entry &entry) noexcept {
    std::size_t i = 0;
    while (i + 1 < destination_kind_count && !destination_kinds[i].selects(entry.outputto)) ++i;
    return static_cast<destination>(i);
}

}  // namespace kestav
