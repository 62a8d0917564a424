/* The exports' header as a C host includes it: this unit does not build when
 * the header stops standing as C. Only types are taken; nothing is linked. */
#include "plugins/tessvo/tessvo_exports.h"

typedef __typeof__(&dll_initialize) tessvo_c_initialize;
typedef __typeof__(&dll_search_device) tessvo_c_search;
typedef __typeof__(&dll_config_export) tessvo_c_config_export;
typedef __typeof__(&dll_firmware_upgrade) tessvo_c_firmware_upgrade;
typedef __typeof__(&dll_change_password) tessvo_c_change_password;
typedef __typeof__(&dll_delete_arp_table) tessvo_c_delete_arp_table;

int tessvo_c_header_stands_as_c(void) {
  return (int)(sizeof(tessvo_c_initialize) + sizeof(tessvo_c_search) + sizeof(tessvo_c_config_export) +
               sizeof(tessvo_c_firmware_upgrade) + sizeof(tessvo_c_change_password) +
               sizeof(tessvo_c_delete_arp_table));
}
