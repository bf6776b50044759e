/*
 * Wraps the platform layer's byte size text in a QString.
 */
#include "app/kit/byte_size_text.h"

#include "platform/byte_size.h"

namespace halvio::kit {

QString byteSizeText(std::uint64_t bytes) { return QString::fromStdString(halvio::formatByteSize(bytes)); }

}  // namespace halvio::kit
