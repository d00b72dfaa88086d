/* A device node the user may not open: preloaded (LD_PRELOAD) into a process
 * that reaches the emulated bus, this libusb_open answers LIBUSB_ERROR_ACCESS,
 * as libusb does when the open of the node fails with EACCES, for the devices
 * SCANSIM_REFUSE_OPEN names ("BUS-ADDRESS" words, such as "1-3 1-5"); every
 * other device opens through libusb. Running as root, an unreadable node
 * would still open. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Refused(libusb_device* device)
{
  const char* list = getenv("SCANSIM_REFUSE_OPEN");
  char word[16];
  snprintf(word, sizeof word, "%u-%u", libusb_get_bus_number(device), libusb_get_device_address(device));
  const size_t n = strlen(word);
  for (const char* at = list ? strstr(list, word) : NULL; at; at = strstr(at + 1, word))
    if ((at == list || at[-1] == ' ') && (at[n] == '\0' || at[n] == ' '))
      return 1;
  return 0;
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle)
{
  typedef int(LIBUSB_CALL * Open)(libusb_device*, libusb_device_handle**);
  static Open open;
  if (!open)
    *(void**)&open = dlsym(RTLD_NEXT, "libusb_open");
  if (Refused(device))
    return LIBUSB_ERROR_ACCESS;
  return open ? open(device, handle) : LIBUSB_ERROR_OTHER;
}
