// The attached data that the packer links into the executable (see
// payload/attached_data_format.h for the symbols).
#include <cstdint>

#include "payload/attached_data_reader.h"

extern "C" const unsigned char torvel_attached_data[];
extern "C" const std::uint64_t torvel_attached_data_length;

void open_attached_data() {
    open_attached_data_at(torvel_attached_data, torvel_attached_data_length);
}
