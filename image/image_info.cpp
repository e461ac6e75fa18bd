#include "image/image_format.h"

extern "C" {
__attribute__((section(".rodata.image_info"), used)) const image_info_record image_info = {
    {'N', 'o', 'R', 'v'}, sizeof(image_info_record), sizeof(image_info_record), image_info_max_boot_data_kind};
}
