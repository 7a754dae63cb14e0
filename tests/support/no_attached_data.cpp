// Test programs that call launcher functions directly carry no attached data: these
// are the symbols that the packer otherwise links in.
#include <cstdint>

extern "C" const unsigned char torvel_attached_data[] = {0};
extern "C" const std::uint64_t torvel_attached_data_length = 0;
