/*
 * Carries scanner commands over libusb, for two driver generations chosen at build time by
 * LLD_GEN. Create makes a CUsbIO, whose InitializeDevice picks the one device matching a record
 * and claims its interface; DoIo then runs a command, data and status exchange on it until
 * TerminateDevice closes it. The free functions in the unnamed namespace do the libusb work on a
 * LibUsbIoHandleStructure, and the class turns their results into driver status. All objects share
 * one reference-counted libusb context and a set of devices held open. Commands are serialized by
 * ioLock, while AbortReads works beside them under a lock of its own.
 */
#include "UsbIO.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "DbgPrint.h"
#include "DeviceDescription.h"

#if LLD_GEN != 1
#include "DriverStatus.h"
#endif

namespace {

// Generation 1 reads a button poll that timed out as an empty report.
constexpr bool kTimeOutIsEmptyReport = LLD_GEN == 1;

}  // namespace

// Shared by all CUsbIO objects and set only while gContextUsers is above zero. Code using it must
// first have had a successful LibUsb_InitializeLibUsb and not yet have given that back.
libusb_context* CUsbIO::pContext = nullptr;
bool CUsbIO::blLibusbInitialized = false;

// Time to move `bytes` at the slowest rate, but at least kMinimumTimeoutMs. At 1200000 bytes a
// second, 6000000 bytes give 5000 ms, while a 12-byte command computes to 0 and gets the minimum.
// A rate of 0, before a device is open, also gives the minimum.
unsigned LibUsbTransferControl::TimeoutMs(unsigned bytes) const
{
    // The product is made in 64 bits: in 32 bits it would wrap from about 4.3 million bytes on and
    // give far too short a time-out.
    const unsigned long long ms = slowestRate ? 1000ULL * bytes / slowestRate : 0;
    return static_cast<unsigned>(std::max<unsigned long long>(kMinimumTimeoutMs, std::min<unsigned long long>(ms, UINT32_MAX)));
}

namespace {

// Guards the context with its user count, and gOpenDevices. It is not recursive, so a function
// holding it must not call another one that takes it.
std::mutex gContextLock;
// Successful initializations not yet matched by an exit; the context lives while this is above
// zero.
unsigned gContextUsers = 0;
std::set<std::pair<int, int>> gOpenDevices;  // bus and address of devices held open

// Takes one reference to the context, creating it for the first user. Each true result must be
// paired with one LibUsb_ExitLibUsb; after false nothing is counted, and an exit would take away
// another user's reference.
bool LibUsb_InitializeLibUsb()
{
    std::lock_guard<std::mutex> lock(gContextLock);
    if (gContextUsers == 0) {
        if (libusb_init(&CUsbIO::pContext) != 0) {
            CUsbIO::pContext = nullptr;
            return false;
        }
        CUsbIO::blLibusbInitialized = true;
    }
    ++gContextUsers;
    return true;
}

// Gives back one reference; the last one destroys the context. The caller must have closed its
// device handles and freed its device lists by then, since libusb needs them gone before
// libusb_exit. With a count of zero it does nothing.
void LibUsb_ExitLibUsb()
{
    std::lock_guard<std::mutex> lock(gContextLock);
    if (gContextUsers && --gContextUsers == 0) {
        libusb_exit(CUsbIO::pContext);
        CUsbIO::pContext = nullptr;
        CUsbIO::blLibusbInitialized = false;
    }
}

// What a libusb error of a device's open says about the device.
struct OpenRefusal {
    int result;
    OpenFailure why;
    const char* text;
};
// The row for 0 serves a search that met no failure at all: no listed device could be the wanted
// one, so it counts as gone.
const OpenRefusal kOpenRefusals[] = {
    {0, OpenFailure::Gone, "the device is no longer on the bus"},
    {LIBUSB_ERROR_BUSY, OpenFailure::Held, "another program holds the device"},
    {LIBUSB_ERROR_ACCESS, OpenFailure::Access,
     "no permission to open the device: give the user access to its device node (a udev rule or group)"},
    {LIBUSB_ERROR_NO_MEM, OpenFailure::Memory, "out of memory"},
};
const OpenRefusal kOtherRefusal = {LIBUSB_ERROR_OTHER, OpenFailure::Other, "the device would not open"};

// Returns a reference to a static row, so it stays valid. Codes without a row, such as
// LIBUSB_ERROR_NOT_FOUND for missing endpoints, fall to kOtherRefusal.
const OpenRefusal& RefusalOf(int result)
{
    for (const OpenRefusal& r : kOpenRefusals)
        if (r.result == result)
            return r;
    return kOtherRefusal;
}

// Numbers identify the device rather than the libusb_device pointer, because a pointer means
// nothing once the context it came from is gone.
std::pair<int, int> BusAddress(libusb_device* device)
{
    return {libusb_get_bus_number(device), libusb_get_device_address(device)};
}

// Reads the bus numbers from `device`, so it has to run while the device is still referenced:
// TerminateDevice calls it before closing the handle.
void MarkOpen(libusb_device* device, bool open)
{
    std::lock_guard<std::mutex> lock(gContextLock);
    if (open)
        gOpenDevices.insert(BusAddress(device));
    else
        gOpenDevices.erase(BusAddress(device));
}

// Sees devices opened by any CUsbIO of this process, not those held by other programs.
bool HeldOpen(libusb_device* device)
{
    std::lock_guard<std::mutex> lock(gContextLock);
    return gOpenDevices.count(BusAddress(device)) != 0;
}

// Takes a reference of its own on the device, so the structure outlives the device list it was
// found in. Nothing is opened yet; the result must be given to LibUsb_CloseDeviceHandle, whatever
// happens in between.
LibUsbIoHandleStructure* LibUsb_CreateDeviceHandle(libusb_device* device)
{
    auto* s = new (std::nothrow) LibUsbIoHandleStructure{};
    if (s)
        s->device = libusb_ref_device(device);
    return s;
}

// Undoes however much was set up: the interface is released only if claimed and the handle closed
// only if opened. The order matters, as releasing needs the open handle and the handle needs the
// device. Null is accepted.
void LibUsb_CloseDeviceHandle(LibUsbIoHandleStructure* s)
{
    if (!s)
        return;
    if (s->handle) {
        if (s->claimed)
            libusb_release_interface(s->handle, static_cast<int>(s->interfaceNumber));
        libusb_close(s->handle);
    }
    libusb_unref_device(s->device);
    delete s;
}

// Opens the device and claims its interface: 0, or the libusb error of the
// step that failed (the handle stays open when only the claim failed).
int LibUsb_InitializeInterface(LibUsbIoHandleStructure* s)
{
    DbgPrintf(3, "=>LibUsb_InitializeInterface");
    libusb_config_descriptor* config = nullptr;
    // The descriptor is read from the device, not from a handle, so the endpoints are known before
    // anything is opened.
    int r = libusb_get_active_config_descriptor(s->device, &config);
    if (r != 0 || !config || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
        DbgPrintf(1, "Get Error code = %d", r);
        if (config)
            libusb_free_config_descriptor(config);
        // A descriptor that was read but has no interface or no setting leaves r at 0, which would
        // pass for success; it is turned into an error here.
        return r ? r : LIBUSB_ERROR_NOT_FOUND;
    }
    // Only the first setting of the first interface is considered. The reference points into
    // `config` and is dead once the descriptor is freed, hence the copies into `s`.
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    s->interfaceNumber = setting.bInterfaceNumber;
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = setting.endpoint[i];
        // The top bit of an endpoint address gives the direction: 0x81 is an in endpoint, 0x02 an
        // out endpoint.
        const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
        const char* type = "Control";
        switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
        // The whole address is stored, direction bit included, as transfers need it. If a setting
        // has several endpoints of one kind and direction, the last one listed is used.
        case LIBUSB_TRANSFER_TYPE_BULK:
            (in ? s->bulkInEndpoint : s->bulkOutEndpoint) = ep.bEndpointAddress;
            type = "Bulk";
            break;
        case LIBUSB_TRANSFER_TYPE_INTERRUPT:
            if (in)
                s->interruptInEndpoint = ep.bEndpointAddress;
            type = "Interrupt";
            break;
        case LIBUSB_TRANSFER_TYPE_CONTROL:
            s->controlEndpoint = ep.bEndpointAddress;
            break;
        default:
            type = "Isochronous";
            break;
        }
        DbgPrintf(3, "LibUsb_InitializeInterface - End point %d Direction: %s Type: %s ", ep.bEndpointAddress,
                  in ? "In" : "Out", type);
    }
    DbgPrintf(3, "LibUsb_InitializeInterface - Configuration Value = %d", config->bConfigurationValue);
    DbgPrintf(3, "LibUsb_InitializeInterface - Interface value  = %u", s->interfaceNumber);
    DbgPrintf(3, "LibUsb_InitializeInterface - Control Pipe Index = 0x%02X", s->controlEndpoint);
    DbgPrintf(3, "LibUsb_InitializeInterface - Bulk In Pipe Index = 0x%02X", s->bulkInEndpoint);
    DbgPrintf(3, "LibUsb_InitializeInterface - Bulk Out Pipe Index = 0x%02X", s->bulkOutEndpoint);
    DbgPrintf(3, "LibUsb_InitializeInterface - Interrupt in pipe index=0x%02X", s->interruptInEndpoint);

    // Copied out because the descriptor is freed on the next line, before the value is used.
    const int configValue = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    // Zero stands for "not found", since address 0 belongs to the control endpoint. Both bulk
    // pipes are required, and the device is not even opened without them; a missing interrupt pipe
    // costs only the button polls.
    if (!s->bulkInEndpoint || !s->bulkOutEndpoint) {
        DbgPrintf(1, "Not all pipe found");
        r = LIBUSB_ERROR_NOT_FOUND;
    } else if ((r = libusb_open(s->device, &s->handle)) != 0) {
        s->handle = nullptr;
        DbgPrintf(1, "CUsbIO::LibUsb_InitializeInterface: Can not open usb device");
    } else {
        if (!s->interruptInEndpoint)
            DbgPrintf(1, "Warning: Interrupt End Point is missing...");
        // Stays 0 if the query fails, and 0 is also what an unconfigured device reports. In both
        // cases the configuration is set; a device that has one is left alone, because setting it
        // again would reset its state.
        int current = 0;
        r = libusb_get_configuration(s->handle, &current);
        DbgPrintf(3, "  libusb_get_configuration(%d) config return %d", r, current);
        if (current == 0 && (r = libusb_set_configuration(s->handle, configValue)) != 0) {
            DbgPrintf(1, "CUsbIO::LibUsb_InitializeInterface: usb_set_configuration failure for configuration value %d",
                      configValue);
        } else if ((r = libusb_claim_interface(s->handle, static_cast<int>(s->interfaceNumber))) != 0) {
            DbgPrintf(1, "CUsbIO::LibUsb_InitializeInterface: usb_claim_interface failure for interface %u",
                      s->interfaceNumber);
        } else {
            // Tells LibUsb_CloseDeviceHandle that there is an interface to release.
            s->claimed = 1;
        }
    }
    DbgPrintf(3, "<=LibUsb_InitializeInterface %s", r == 0 ? "true" : "false");
    return r;
}

// Index 0 means the device has no such string: that is a success and leaves `out` untouched, so
// callers clear the buffer first. A failed read leaves an empty string and returns false.
bool ReadString(LibUsbIoHandleStructure* s, uint8_t index, char* out, int size, const char* name)
{
    if (!out || index == 0)
        return true;
    int n = libusb_get_string_descriptor_ascii(s->handle, index, reinterpret_cast<unsigned char*>(out), size);
    if (n < 0) {
        out[0] = '\0';
        DbgPrintf(1, "Libusb return error code: %d", n);
        return false;
    }
    // The terminator goes after the text but never past the buffer: with size 64, a length of 12
    // ends at out[12] and a length of 64 at out[63].
    out[std::min(n, size - 1)] = '\0';
    DbgPrintf(3, "%s(%d): %s", name, n, out);
    return true;
}

// The buffers must hold 64, 64 and 128 bytes. Reading stops at the first string that fails, and
// the later buffers then keep what the caller put there.
bool LibUsb_GetDeviceString(LibUsbIoHandleStructure* s, char* vendor, char* model, char* serial)
{
    libusb_device_descriptor desc;
    bool ok = libusb_get_device_descriptor(s->device, &desc) == 0 &&
              ReadString(s, desc.iManufacturer, vendor, 64, "szVendorName") &&
              ReadString(s, desc.iProduct, model, 64, "szModelName") &&
              ReadString(s, desc.iSerialNumber, serial, 128, "szSerialNumber");
    DbgPrintf(3, "<=CUsbIO::LibUsb_GetDeviceString %s", ok ? "true" : "false");
    return ok;
}

// Bytes a second of the slowest link of a device running at `speed`: a
// tenth of the signalling rate; a speed the bus does not tell counts as full
// speed, the slowest a bulk device runs at.
unsigned SlowestRate(int speed)
{
    // High speed signals at 480 Mbit/s, which gives 48000000 bytes a second. The faster of the two
    // super speeds shares the figure of the slower, which only makes its time-outs longer.
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return 150000;
    case LIBUSB_SPEED_HIGH:
        return 48000000;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
        return 500000000;
    default:
        return 1200000;
    }
}

// Runs inside libusb's event handling, possibly on another thread's turn, and sets the `completed`
// flag on BulkTransfer's stack. BulkTransfer therefore must not return before this has run.
void LIBUSB_CALL TransferDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// Maps the status of a finished transfer to the error codes libusb's blocking calls return, so
// callers handle one set of values. A cancelled transfer becomes LIBUSB_ERROR_INTERRUPTED, which
// FailRead recognizes as an abort.
int TransferResult(const libusb_transfer* t)
{
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// One bulk transfer with the device's time-out; an abortable one also ends
// (LIBUSB_ERROR_INTERRUPTED) when its control's reads are aborted, before or
// while it runs. Without a control it waits as long as the device takes.
int BulkTransfer(LibUsbIoHandleStructure* s, unsigned char endpoint, uint8_t* buffer, unsigned length,
                 int* transferred, bool abortable)
{
    *transferred = 0;
    // Null until InitializeDevice has accepted the device and attached its control.
    LibUsbTransferControl* c = s->control;
    if (!c)
        return libusb_bulk_transfer(s->handle, endpoint, buffer, static_cast<int>(length), transferred, 0);
    if (abortable && c->abortReads)
        return LIBUSB_ERROR_INTERRUPTED;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t)
        return LIBUSB_ERROR_NO_MEM;
    int completed = 0;
    libusb_fill_bulk_transfer(t, s->handle, endpoint, buffer, static_cast<int>(length), TransferDone, &completed,
                              c->TimeoutMs(length));
    // After a failed submit the callback will not run, so the transfer is freed at once. After a
    // successful one, libusb owns the transfer and buffer until the callback has run.
    int r = libusb_submit_transfer(t);
    if (r != 0) {
        libusb_free_transfer(t);
        return r;
    }
    if (abortable) {
        // Publishing the transfer and looking at abortReads again happen as one step against
        // AbortReads. If the abort came first, its flag is seen here; if it comes later, it finds
        // `inflight` set. Without the lock an abort between the two could be missed.
        std::lock_guard<std::mutex> lock(c->inflightLock);
        c->inflight = t;
        // An abort that came before the transfer was visible cancels it here.
        if (c->abortReads)
            libusb_cancel_transfer(t);
    }
    // Leaves only on completion, even after a cancel or an event error, because libusb may still
    // write to the buffer and to `completed` until then.
    while (!completed) {
        // The abort wakes the wait through the cancel's completion; the
        // bound only keeps a lost wake-up from stalling the loop.
        timeval tv = {1, 0};
        if (libusb_handle_events_timeout_completed(CUsbIO::pContext, &tv, &completed) < 0 && !completed)
            libusb_cancel_transfer(t);
    }
    if (abortable) {
        // Withdrawn under the lock before the transfer is freed, so that AbortReads cannot cancel
        // freed memory.
        std::lock_guard<std::mutex> lock(c->inflightLock);
        c->inflight = nullptr;
    }
    *transferred = t->actual_length;
    // Both the length and the status are taken from the transfer before it is freed. The length is
    // reported for failed transfers too, which may have moved part of the data.
    r = TransferResult(t);
    libusb_free_transfer(t);
    return r;
}

// Reads exactly `length` bytes; a completion without data is a failure,
// never a reason to ask again. The result of the failing transfer, else 0.
int LibUsb_ReadFile(LibUsbIoHandleStructure* s, uint8_t* buffer, unsigned length, bool abortable = false)
{
    unsigned done = 0;
    while (done < length) {
        int transferred = 0;
        // A short completion is continued where it stopped: if 512 of 2048 bytes arrive, the next
        // transfer asks for 1536 at buffer + 512. Each transfer gets a fresh time-out for what is
        // left.
        int r = BulkTransfer(s, static_cast<unsigned char>(s->bulkInEndpoint), buffer + done, length - done,
                             &transferred, abortable);
        DbgPrintf(3, "LibUsb_ReadFile : Read data transferred return = %d", transferred);
        if (r != 0 || transferred <= 0) {
            DbgPrintf(1, "LibUsb_ReadFile : Read data from pipe error. error = %d", r);
            // A transfer that succeeded with no data has r at 0, so it is given an error code of
            // its own.
            return r ? r : LIBUSB_ERROR_IO;
        }
        done += static_cast<unsigned>(transferred);
    }
    return 0;
}

// Sends everything in a single transfer; a short write is a failure and is not continued. Writes
// are not abortable.
bool LibUsb_WriteFile(LibUsbIoHandleStructure* s, uint8_t* buffer, unsigned length)
{
    int transferred = 0;
    int r = BulkTransfer(s, static_cast<unsigned char>(s->bulkOutEndpoint), buffer, length, &transferred, false);
    DbgPrintf(3, "LibUsb_WriteFile : Write data return = %d", transferred);
    if (r != 0 || static_cast<unsigned>(transferred) != length) {
        DbgPrintf(1, "LibUsb_WriteFile: Write command to pipe error error=%d", r);
        return false;
    }
    return true;
}

// Waits at most 70 ms, so an idle device answers a poll with LIBUSB_ERROR_TIMEOUT. The number of
// bytes received is not passed on; the caller clears the buffer so that a short report reads as
// zeros at its end.
int LibUsb_Interrupt_Read(LibUsbIoHandleStructure* s, uint8_t* buffer, int length)
{
    if (!s->interruptInEndpoint)
        return LIBUSB_ERROR_NOT_FOUND;
    int transferred = 0;
    return libusb_interrupt_transfer(s->handle, static_cast<unsigned char>(s->interruptInEndpoint), buffer, length,
                                     &transferred, 70);
}

bool ReadSerial(LibUsbIoHandleStructure* s, QxDrvDeviceInformation* r)
{
#if LLD_GEN == 1
    return LibUsb_GetDeviceString(s, r->szVendorName, r->szModelName, r->szSerialNumber);
#else
    // Here the serial is read into the raw field first, then the public field is filled from it,
    // also when reading failed.
    bool ok = LibUsb_GetDeviceString(s, r->szVendorName, r->szModelName, r->szRawSerialNumber);
    std::memcpy(r->szSerialNumber, r->szRawSerialNumber, sizeof r->szSerialNumber);
    return ok;
#endif
}

}  // namespace

// Opens nothing; the interface name says "Unlink" until InitializeDevice replaces it.
CUsbIO::CUsbIO()
{
    DbgPrintf(3, "=>CUsbIO::CUsbIO");
#if LLD_GEN == 1
    std::strcpy(szBus, "USB Unlink");
#else
    std::strcpy(szInterface, "USB Unlink");
    std::strcpy(szInterface2, "USB");
#endif
    DbgPrintf(3, "<=CUsbIO::CUsbIO");
}

// Harmless after an earlier TerminateDevice, which leaves neither a handle nor a context reference
// behind.
CUsbIO::~CUsbIO()
{
    DbgPrintf(3, "=>CUsbIO::~CUsbIO");
    CUsbIO::TerminateDevice();
    DbgPrintf(3, "<=CUsbIO::~CUsbIO");
}

// On success the caller owns the returned object and `why` is not written. On failure the
// half-made object is destroyed, the result is null and `why`, if given, holds the reason.
// Exceptions do not leave this function: bad_alloc is reported as Memory, others as Other.
IoObject* CUsbIO::Create(QxDrvDeviceInformation* record, OpenFailure* why)
{
    OpenFailure failure = OpenFailure::Other;
    try {
        std::unique_ptr<CUsbIO> io(new CUsbIO);
        if (io->InitializeDevice(record))
            return io.release();
        // Copied now, because the object is destroyed when the try block ends.
        failure = io->openFailure_;
    } catch (const std::bad_alloc&) {
        failure = OpenFailure::Memory;
    } catch (...) {
    }
    if (why)
        *why = failure;
    return nullptr;
}

// The result is false in every case, so a caller can set the status and its own result in one
// statement.
bool CUsbIO::Fail()
{
#if LLD_GEN == 1
    SetLongStatus(kLongSystemError);
#else
    SetStatus(QX_SYSTEM_ERROR);
#endif
    return false;
}

// A failed data read: an abort reads as aborted where the generation has
// that status, anything else (a time-out too) as a transport failure.
bool CUsbIO::FailRead(int result)
{
#if LLD_GEN != 1
    if (result == LIBUSB_ERROR_INTERRUPTED) {
        SetStatus(QX_READ_ABORT);
        return false;
    }
#endif
    if (result == LIBUSB_ERROR_TIMEOUT)
        DbgPrintf(1, "DoIo : the device sent nothing in time");
    return Fail();
}

// The flag stays set until a call with false, so reads started later end at once as well. It takes
// inflightLock and not ioLock: DoIo holds ioLock for the whole exchange, and waiting for it would
// delay the abort until the read was over. Only transfers marked abortable react.
void CUsbIO::AbortReads(bool on)
{
    std::lock_guard<std::mutex> lock(control_.inflightLock);
    control_.abortReads = on;
    if (on && control_.inflight)
        libusb_cancel_transfer(control_.inflight);
}

// Opens the listed devices with the record's vendor and product id one after the other, keeps the
// first whose serial matches and closes the others. On failure openFailure_ tells Create why, and
// nothing stays open.
bool CUsbIO::InitializeDevice(QxDrvDeviceInformation* record)
{
    DbgPrintf(3, "=>CUsbIO::InitializeDevice");
    if (dwResetUSB)
        ResetMatchedDevice();
    if (pUsbHandle)
        TerminateDevice();
    QxDrvDeviceInformation wanted = *record;
#if LLD_GEN == 1
    std::strcpy(szBus, "USB");
    std::strcpy(szPort, "USB");
#else
    std::strcpy(szInterface, "USB");
#endif
    const uint16_t vid = wanted.Id.usb.wVendorId, pid = wanted.Id.usb.wProductId;
    // Bounded, because a serial may fill its field without a terminator; the log line prints it
    // with the same length.
    const size_t serialLen = strnlen(wanted.szSerialNumber, sizeof wanted.szSerialNumber);
    DbgPrintf(1, "CUsbIO::InitializeDevice: find target USB device %04X:%04X serial number %.*s", vid, pid,
              static_cast<int>(serialLen), wanted.szSerialNumber);

    LibUsbIoHandleStructure* taken = nullptr;
    // The libusb error of a device that may be the record's: one with its
    // serial, else one whose serial could not be read.
    int ownFailure = 0, unknownFailure = 0;
    // Remembers that this object has a context reference to give back. TerminateDevice does so, on
    // the failure path below too.
    holdsContext_ = LibUsb_InitializeLibUsb();
    libusb_device** devices = nullptr;
    // Without a context the count is made negative, so the loop is skipped and no list is freed.
    ssize_t count = holdsContext_ ? libusb_get_device_list(pContext, &devices) : ssize_t{LIBUSB_ERROR_OTHER};
    if (count < 0)
        unknownFailure = static_cast<int>(count);
    for (ssize_t i = 0; i < count && !taken; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devices[i], &desc) != 0)
            continue;
        DbgPrintf(3, "CUsbIO::InitializeDevice  check device %zd USB ID %04X:%04X", i, desc.idVendor,
                  desc.idProduct);
        if (desc.idVendor != vid || desc.idProduct != pid)
            continue;
        LibUsbIoHandleStructure* s = LibUsb_CreateDeviceHandle(devices[i]);
        if (!s) {
            unknownFailure = LIBUSB_ERROR_NO_MEM;
            continue;
        }
        // A record stands for one device: the one with its serial, or for a
        // record without one a device whose serial string is empty. String
        // descriptors need no claim: a device another opener holds still
        // tells its serial.
        const int opened = LibUsb_InitializeInterface(s);
        // Cleared first: a device without a serial index leaves the buffer alone and so counts as
        // known with an empty serial, matching a record that has none.
        char serial[sizeof wanted.szSerialNumber] = {};
        const bool known = s->handle && ReadString(s, desc.iSerialNumber, serial, sizeof serial, "szSerialNumber");
        // The lengths are compared as well, since strncmp over the wanted length alone would let
        // the record "AB1" match a device "AB12".
        const bool same = known && std::strlen(serial) == serialLen &&
                          std::strncmp(serial, wanted.szSerialNumber, serialLen) == 0;
        if (same && opened == 0) {
            taken = s;
            // Ends the loop through its !taken condition and skips the close below, so the
            // matching device stays open.
            continue;
        }
        // A failure of a device known to have another serial is ignored. With the wanted scanner
        // unplugged and a twin held by another program, both codes stay 0 and the answer is Gone,
        // not Held.
        if (opened != 0 && (same || !known))
            (same ? ownFailure : unknownFailure) = opened;
        LibUsb_CloseDeviceHandle(s);
    }
    // Drops the list's reference on each device; the one in `taken` survives through its own.
    if (count >= 0)
        libusb_free_device_list(devices, 1);

    bool ok = taken != nullptr;
    if (ok) {
        pUsbHandle = taken;
        // The rate is set before the control is attached, so the first transfer using it already
        // has a time-out fitting the link.
        control_.slowestRate = SlowestRate(libusb_get_device_speed(taken->device));
        taken->control = &control_;
        // From here on ResetMatchedDevice leaves this device alone, until TerminateDevice removes
        // the mark.
        MarkOpen(taken->device, true);
        DbgPrintf(1, "  Initialize device use handle %lx", reinterpret_cast<unsigned long>(taken->handle));
        IoObject::InitializeDevice(&wanted);
    } else {
        // The wanted device's own error says more than that of a device which merely might be it,
        // so it comes first.
        const int failure = ownFailure ? ownFailure : unknownFailure;
        const OpenRefusal& refusal = RefusalOf(failure);
        openFailure_ = refusal.why;
        DbgPrintf(1, "CUsbIO::InitializeDevice: %s (%d)", refusal.text, failure);
#if LLD_GEN == 1
        SetLongStatus(kLongNoScanner);
#else
        SetStatus(QX_NO_SCANNER);
#endif
        TerminateDevice();
    }
    DbgPrintf(3, "<=CUsbIO::InitializeDevice ret=%d", ok);
    return ok;
}

// Can be called repeatedly and on an object that was never opened: each part is undone only if it
// is there.
bool CUsbIO::TerminateDevice()
{
    DbgPrintf(3, "=>CUsbIO::TerminateDevice");
    {
        // Waits for an exchange running on another thread, so its handle is not closed under it.
        std::lock_guard<std::recursive_mutex> lock(ioLock);
        if (pUsbHandle) {
            MarkOpen(pUsbHandle->device, false);
            LibUsb_CloseDeviceHandle(pUsbHandle);
            pUsbHandle = nullptr;
        }
    }
    // Done after the handle is closed, since this may destroy the context the handle belongs to.
    // The flag ensures that one reference is given back once.
    if (holdsContext_) {
        holdsContext_ = false;
        LibUsb_ExitLibUsb();
    }
    IoObject::TerminateDevice();
    DbgPrintf(3, "<=CUsbIO::TerminateDevice");
    return true;
}

// Answers true without asking the device; a device that has gone shows up as a failed transfer.
bool CUsbIO::CheckDevice()
{
    DbgPrintf(3, "=>CUsbIO::CheckDevice");
    DbgPrintf(3, "  CheckDevice for handle %lx",
              reinterpret_cast<unsigned long>(pUsbHandle ? pUsbHandle->handle : nullptr));
    DbgPrintf(3, "<=CUsbIO::CheckDevice ret=%d", 1);
    return true;
}

#if LLD_GEN == 1
// Sends the block, moves the data and reads one status byte, all over the bulk pipes; the first
// step that fails ends the exchange. With both lengths given only the read takes place, and with
// neither the status follows the block directly.
bool CUsbIO::DoIo(uint8_t* block, uint8_t* data, uint32_t inLength, uint32_t outLength)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>CUsbIO::DoIo code=0x%02X", block[0]);
    bool ok = false;
    uint8_t status = 0xFF;
    if (!pUsbHandle || !pUsbHandle->handle) {
        DbgPrintf(1, "NULL handle.");
        ok = Fail();
    } else if (!LibUsb_WriteFile(pUsbHandle, block, kBlockSize) ||
               (inLength && LibUsb_ReadFile(pUsbHandle, data, inLength) != 0) ||
               (!inLength && outLength && !LibUsb_WriteFile(pUsbHandle, data, outLength)) ||
               LibUsb_ReadFile(pUsbHandle, &status, 1) != 0) {
        ok = Fail();
    } else if (status == 0) {
        ok = true;
    } else if (status == 2) {
        // Status 2 means the device has sense data to fetch, and RequestSense decides the result.
        // A sense request that itself ends with 2 is accepted as it is, or one could set off the
        // next without end.
        ok = block[0] == kRequestSense ? true : RequestSense();
    } else {
        DbgPrintf(1, "Status return %d, undefined value", status);
        ok = Fail();
    }
    DbgPrintf(3, "<=CUsbIO::DoIo ret=%d", ok);
    return ok;
}

#else
// The command goes out as a control transfer, data over the bulk pipes, and three status bytes
// come back: the control ID and a result code. The ID ties an answer to this session's wCtrlID. If
// inLength is given, outLength is ignored.
bool CUsbIO::DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength)
{
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>CUsbIO::DoIo cmd=0x%02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X",
              block[0], block[1], block[2], block[3], block[4], block[5], block[6], block[7], block[8], block[9],
              block[10], block[11]);
    // The ID travels high byte first: 0x1234 is expected as 0x12, 0x34.
    const uint8_t idHigh = static_cast<uint8_t>(wCtrlID >> 8), idLow = static_cast<uint8_t>(wCtrlID);
    bool ok = false;
    LibUsbIoHandleStructure* s = pUsbHandle;
    uint8_t status[3] = {};
    // Bytes 3 and 4 of the block, high byte first, so 0x00 and 0x9A give 0x9A. It matters only for
    // kRead commands.
    const uint16_t dataType = static_cast<uint16_t>(block[3] << 8 | block[4]);
    if (!s || !s->handle) {
        DbgPrintf(1, "NULL handle.");
        ok = Fail();
    } else {
        DbgPrintf(3, "IO Send command 12 bytes");
        // Request type 0x40 is a vendor request from host to device. A result other than the full
        // block size, negative or short, is a failure.
        int r = libusb_control_transfer(s->handle, 0x40, 4, 0, 0, block, kBlockSize,
                                        s->control ? s->control->TimeoutMs(kBlockSize) : 0);
        if (r != static_cast<int>(kBlockSize)) {
            DbgPrintf(1, "LibUsb_ControlOut: Out command to pipe error = %d", r);
            DbgPrintf(1, "DoIo: Write command error");
            ok = Fail();
        } else if (inLength) {
            DbgPrintf(3, "IO total need to receive data %u bytes", inLength);
            // A cancel ends image data at once (a transfer in flight too).
            if (const int r = LibUsb_ReadFile(s, buffer, inLength, block[0] == kRead && dataType == 0)) {
                DbgPrintf(1, "DoIo : Read data error");
                ok = FailRead(r);
            } else if (block[0] == kRead && dataType != 0 && dataType != 0x9A && dataType != 0x9B &&
                       (inLength < 2 || buffer[0] != idHigh || buffer[1] != idLow)) {
                // Read data must begin with the control ID, except for types 0, 0x9A and 0x9B,
                // which are passed on unchecked. Fewer than two bytes cannot hold the ID and are
                // refused before the buffer is looked at.
                DbgPrintf(1, "Control ID not match.");
                ok = Fail();
            } else {
                ok = true;
            }
        } else if (outLength) {
            DbgPrintf(3, "IO send data %u bytes", outLength);
            ok = LibUsb_WriteFile(s, buffer, outLength);
            if (!ok) {
                DbgPrintf(1, " DoIO: Write data error");
                // Called for the status alone; `ok` is false already.
                Fail();
            }
        } else {
            ok = true;
        }
        // A failed or aborted data phase skips the status read, so the driver status set for it is
        // not overwritten here.
        if (ok) {
            DbgPrintf(3, "IO receieve status 3 bytes");
            if (LibUsb_ReadFile(s, status, sizeof status) != 0) {
                DbgPrintf(1, "DoIO: Read status from error");
                ok = Fail();
            } else if (status[0] != idHigh || status[1] != idLow) {
                DbgPrintf(1, "Control ID not match.");
                ok = Fail();
            } else if (status[2] == 2) {
                // The sense decoding sets the status of a reported condition.
                ok = block[0] == kRequestSense ? true : RequestSense(0);
            } else if (status[2] != 0) {
                DbgPrintf(1, "Status return %d, undefined value", status[2]);
                ok = Fail();
            }
        }
    }
    DbgPrintf(3, "<=CUsbIO::DoIo ret=%d", ok);
    return ok;
}

#endif

// The first seven bytes of one interrupt report. A time-out leaves the status
// alone: no button was pressed, which generation 1 reports as an empty
// report; any other failure is a system error.
bool CUsbIO::GetButtonStatus(uint8_t* out)
{
    // Shares the lock with DoIo, so a poll waits for a running command and in turn can delay one
    // by its own time-out.
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    DbgPrintf(3, "=>CUsbIO::GetButtonStatus");
    // Starts as zeros, so after a time-out or with no open device the caller receives an empty
    // report and not stray bytes.
    uint8_t report[8] = {};
    const int r = pUsbHandle && pUsbHandle->handle ? LibUsb_Interrupt_Read(pUsbHandle, report, sizeof report)
                                                   : LIBUSB_ERROR_NO_DEVICE;
    if (r != 0 && r != LIBUSB_ERROR_TIMEOUT)
        Fail();
    // Copied whatever the result, so `out` must have room for seven bytes on every call.
    std::memcpy(out, report, 7);
    DbgPrintf(3, "<=CUsbIO::GetButtonStatus");
    return r == 0 || (kTimeOutIsEmptyReport && r == LIBUSB_ERROR_TIMEOUT);
}

// Makes a record for every listed device it can describe, not only for supported ones: the others
// carry just their ids. The caller owns the array, made with new[]. False means libusb did not
// start; an empty result is true with a null array and a count of 0.
bool CUsbIO::GetDeviceList(QxDrvDeviceInformation** records, unsigned* count)
{
    DbgPrintf(3, "=>CUsbIO::GetDeviceList");
    *records = nullptr;
    *count = 0;
    if (dwResetUSB)
        ResetMatchedDevice();
    if (!LibUsb_InitializeLibUsb())
        return false;
    libusb_device** devices = nullptr;
    ssize_t listed = libusb_get_device_list(pContext, &devices);
    DbgPrintf(3, " list device count=%zd", listed);
    QxDrvDeviceInformation* array = listed > 0 ? new (std::nothrow) QxDrvDeviceInformation[listed] : nullptr;
    unsigned made = 0;
    for (ssize_t i = 0; array && i < listed; ++i) {
        LibUsbIoHandleStructure* s = LibUsb_CreateDeviceHandle(devices[i]);
        if (!s)
            continue;
        libusb_device_descriptor desc;
        int r = libusb_get_device_descriptor(devices[i], &desc);
        if (r != 0) {
            DbgPrintf(1, "Get Error code = %d", r);
            LibUsb_CloseDeviceHandle(s);
            break;
        }
        // Indexed by `made`, not `i`, so skipped devices leave no gaps.
        QxDrvDeviceInformation& record = array[made];
        // Needed because new[] may leave the records unset, and because ReadString does not touch
        // the field of a string the device lacks.
        std::memset(&record, 0, sizeof record);
        record.dwKind = kDeviceUsb;
        record.Id.usb.wVendorId = desc.idVendor;
        record.Id.usb.wProductId = desc.idProduct;
        DbgPrintf(3, " device %u USB ID=%04X:%04X", made, desc.idVendor, desc.idProduct);
        // Devices that do not match are not opened, so other hardware on the bus is left
        // undisturbed.
        if (MatchDefaultDeviceArray(&record)) {
            if (LibUsb_InitializeInterface(s) != 0)
                DbgPrintf(1, "initialize fail.");
            // String descriptors need no claimed interface: a device held by
            // another opener keeps its serial, so its record names only it.
            if (s->handle) {
                ReadSerial(s, &record);
                DbgPrintf(1, "Record device info VendorName = %s", record.szVendorName);
                DbgPrintf(1, "Record device info ModelName = %s", record.szModelName);
                DbgPrintf(1, "Record device info SerialNumber = %s", record.szSerialNumber);
            }
        } else {
            DbgPrintf(3, "Not match.");
        }
        LibUsb_CloseDeviceHandle(s);
        ++made;
    }
    if (listed >= 0)
        libusb_free_device_list(devices, 1);
    // The records hold copies and no libusb pointers, so the context may go before they are
    // returned.
    LibUsb_ExitLibUsb();
    // Keeps null and a count of 0 together, so a caller never has an empty array to free.
    if (array && made == 0) {
        delete[] array;
        array = nullptr;
    }
    *records = array;
    *count = made;
    DbgPrintf(3, "<=CUsbIO::GetDeviceList");
    return true;
}

// Resets every supported device on the bus, not just the one about to be used. It takes its own
// context reference, as both callers run it before taking theirs.
void CUsbIO::ResetMatchedDevice()
{
    DbgPrintf(3, "=>CUsbIO::ResetMatchedDevice");
    if (!LibUsb_InitializeLibUsb())
        return;
    libusb_device** devices = nullptr;
    ssize_t listed = libusb_get_device_list(pContext, &devices);
    DbgPrintf(3, " list device count=%zd", listed);
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devices[i], &desc) != 0)
            continue;
        QxDrvDeviceInformation record{};
        record.dwKind = kDeviceUsb;
        record.Id.usb.wVendorId = desc.idVendor;
        record.Id.usb.wProductId = desc.idProduct;
        // A device this process holds open is never reset under its user.
        if (!MatchDefaultDeviceArray(&record) || HeldOpen(devices[i]))
            continue;
        libusb_device_handle* handle = nullptr;
        // A device that cannot be opened, for lack of permission for instance, is passed over and
        // the rest still get their reset.
        if (libusb_open(devices[i], &handle) != 0)
            continue;
        DbgPrintf(1, " Reset device %zd USB ID=%04X:%04X", i, desc.idVendor, desc.idProduct);
        libusb_reset_device(handle);
        // Gives the device time to come back before it is used. The wait is in microseconds, 3
        // seconds by default, and is repeated for each device: two scanners take at least 6
        // seconds.
        usleep(dwResetUSBTimeout ? dwResetUSBTimeout : 3000000);
        libusb_close(handle);
    }
    if (listed >= 0)
        libusb_free_device_list(devices, 1);
    LibUsb_ExitLibUsb();
    DbgPrintf(3, "<=CUsbIO::ResetMatchedDevice");
}
