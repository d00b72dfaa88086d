#include "umockdev_bus.h"

#include <glib/gstdio.h>
#include <umockdev.h>

#include <dirent.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(SCAN_ASAN)
// umockdev-wrapper preloads its library ahead of the ASan runtime; ASan works
// with that order (umockdev's wrappers and ASan's interceptors chain through
// dlsym(RTLD_NEXT)) but refuses to start unless told not to check it. Every
// test linking this adapter gets the setting; ASAN_OPTIONS still adds to it.
// These tests dlopen the drivers, whose thread-local blocks AddressSanitizer's
// TLS hook can misread (tests/lld-common/tls_leak_check.cpp): it is off too.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0:intercept_tls_get_addr=0"; }
#endif

namespace scansim {
namespace {

void le16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> deviceDescriptor(const UsbIdentity& id) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  le16(d, id.vendorId);
  le16(d, id.productId);
  le16(d, 0x0100);
  d.insert(d.end(), {1, 2, uint8_t(id.serial.empty() ? 0 : 3), 1});
  return d;
}

std::vector<uint8_t> configDescriptor(const UsbIdentity& id) {
  const uint8_t endpoints = id.interruptEndpoint ? 3 : 2;
  std::vector<uint8_t> d = {9, 2};
  le16(d, uint16_t(9 + 9 + 7 * endpoints));
  d.insert(d.end(), {1, 1, 0, 0xC0, 50});
  d.insert(d.end(), {9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0});
  const uint8_t packetLow = uint8_t(kBulkPacketSize & 0xFF), packetHigh = uint8_t(kBulkPacketSize >> 8);
  d.insert(d.end(), {7, 5, kEpBulkOut, 2, packetLow, packetHigh, 0});
  d.insert(d.end(), {7, 5, kEpBulkIn, 2, packetLow, packetHigh, 0});
  if (id.interruptEndpoint) d.insert(d.end(), {7, 5, kEpInterruptIn, 3, 8, 0, 10});
  return d;
}

std::vector<uint8_t> stringDescriptor(const std::string& s) {
  std::vector<uint8_t> d = {uint8_t(2 + 2 * s.size()), 3};
  for (char c : s) le16(d, uint8_t(c));
  return d;
}

}  // namespace

struct Node;

// One device of the bus.
struct Slot {
  UmockdevBus::Impl* bus = nullptr;
  size_t index = 0;
  Device* device = nullptr;
  UsbIdentity identity;
  uint8_t address = 0;
  std::string syspath;
  std::string devnode;  // the node file inside the testbed
  Node* node = nullptr;  // current plug-in, null while unplugged
  bool selfUnplugged = false;
  unsigned resets = 0;
  // The opener (one open file of the node) holding interface 0: as usbfs,
  // the interface is claimed by one file at a time, until it releases it or
  // closes (a process that dies closes its files). Referenced while held.
  UMockdevIoctlClient* claimant = nullptr;
  std::function<bool()> refuseClaim;  // see UmockdevBus::onClaim
};

// One plug-in of a device: its device node and ioctl handler. Kept after the
// device leaves so that handles opened on it keep getting ENODEV.
struct Node {
  Slot* slot = nullptr;
  std::string devname;  // /dev/bus/usb/BBB/DDD
  UMockdevIoctlBase* handler = nullptr;
  bool alive = true;
  struct Urb {
    UMockdevIoctlClient* client;
    UMockdevIoctlData* urb;
    UMockdevIoctlData* buffer;  // null for a zero-length transfer
  };
  std::deque<Urb> pending;    // submit order
  std::deque<Urb> completed;  // completion order
  // The process at the other end of each file opened on the node, and the
  // sockets umockdev accepted for them (see Impl::opened).
  struct Opener {
    UMockdevIoctlClient* client;  // referenced
    pid_t pid;
  };
  std::vector<Opener> openers;
  std::vector<ino_t> accepted;  // the node's sockets at the last announcement
  // Bulk endpoints whose transfer ended on a short URB marked short-not-ok:
  // as in the kernel, the transfer's continuation URBs are cancelled unserved.
  std::vector<uint8_t> stopped;
};

struct UmockdevBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::recursive_mutex mutex;
  std::condition_variable_any claims;  // a claim changed hands
  std::deque<Slot> slots;
  std::vector<std::unique_ptr<Node>> nodes;
  uint8_t nextAddress = 2;

  void plug(Slot& s);
  void unplug(Slot& s);
  void serve(Node& node, UMockdevIoctlClient* client);
  void dropClosed(Node& node);
  void opened(Node& node, UMockdevIoctlClient* client);
  void claim(Slot& s, UMockdevIoctlClient* client);
  void run(Node& node);
  bool process(Node& node, Node::Urb& u);
};

namespace {

void release(Node::Urb& u) {
  g_object_unref(u.client);
  g_object_unref(u.urb);
  if (u.buffer) g_object_unref(u.buffer);
}

void onOpened(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  Node* node = static_cast<Node*>(data);
  node->slot->bus->opened(*node, client);
}

// False once the process is gone (a zombie has closed its files too).
bool processAlive(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[512];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return !end || end[1] != ' ' || end[2] != 'Z';
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  Node* node = static_cast<Node*>(data);
  node->slot->bus->serve(*node, client);
  return TRUE;
}

Pipe pipeOf(uint8_t endpoint) {
  if (endpoint == kEpBulkOut) return Pipe::BulkOut;
  if (endpoint == kEpInterruptIn) return Pipe::InterruptIn;
  return Pipe::BulkIn;
}

}  // namespace

// umockdev_in_mock_environment() of umockdev 0.17 looks at /sys and caches its
// answer, which is wrong before the first testbed exists; the preload library in
// LD_PRELOAD is what makes the environment.
bool UmockdevBus::inMockEnvironment() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload");
}

UmockdevBus::UmockdevBus() : impl_(new Impl) {
  if (!inMockEnvironment()) throw std::runtime_error("not running under umockdev-wrapper");
  impl_->testbed = umockdev_testbed_new();
}

UmockdevBus::~UmockdevBus() {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  for (Slot& s : impl_->slots) {
    s.device->onUnplug(nullptr);
    impl_->claim(s, nullptr);
  }
  for (auto& n : impl_->nodes) {
    for (auto& u : n->pending) release(u);
    for (auto& u : n->completed) release(u);
    for (auto& o : n->openers) g_object_unref(o.client);
  }
  // The testbed stops the ioctl worker and removes its folder; the handlers go after it.
  g_object_unref(impl_->testbed);
  for (auto& n : impl_->nodes) g_object_unref(n->handler);
}

size_t UmockdevBus::add(Device& device, const UsbIdentity& identity) {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  impl_->slots.emplace_back();
  Slot& s = impl_->slots.back();
  s.bus = impl_.get();
  s.index = impl_->slots.size() - 1;
  s.device = &device;
  s.identity = identity;
  device.onUnplug([&s] { s.selfUnplugged = true; });
  impl_->plug(s);
  return s.index;
}

void UmockdevBus::unplug(size_t slot) {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  Slot& s = impl_->slots.at(slot);
  s.device->unplug();
  impl_->unplug(s);
}

void UmockdevBus::replug(size_t slot) {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  Slot& s = impl_->slots.at(slot);
  impl_->unplug(s);
  s.device->replug();
  impl_->plug(s);
}

uint8_t UmockdevBus::address(size_t slot) const {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  return impl_->slots.at(slot).address;
}

bool UmockdevBus::claimed(size_t slot) const {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  return impl_->slots.at(slot).claimant != nullptr;
}

bool UmockdevBus::waitUnclaimed(size_t slot, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::recursive_mutex> l(impl_->mutex);
  const Slot& s = impl_->slots.at(slot);
  // A closed file is seen only by looking: every few milliseconds.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (s.node) impl_->dropClosed(*s.node);
    if (!s.claimant) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    impl_->claims.wait_for(l, std::chrono::milliseconds(5));
  }
}

void UmockdevBus::onClaim(size_t slot, std::function<bool()> refuse) {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  impl_->slots.at(slot).refuseClaim = std::move(refuse);
}

unsigned UmockdevBus::resets(size_t slot) const {
  std::lock_guard<std::recursive_mutex> l(impl_->mutex);
  return impl_->slots.at(slot).resets;
}

void UmockdevBus::Impl::plug(Slot& s) {
  s.address = nextAddress++;
  claim(s, nullptr);
  const UsbIdentity& id = s.identity;
  char vid[8], pid[8], busnum[8], devnum[8], devname[32], product[32], name[16];
  std::snprintf(vid, sizeof vid, "%04x", id.vendorId);
  std::snprintf(pid, sizeof pid, "%04x", id.productId);
  std::snprintf(busnum, sizeof busnum, "%03d", 1);
  std::snprintf(devnum, sizeof devnum, "%03d", s.address);
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/%03d/%03d", 1, s.address);
  std::snprintf(product, sizeof product, "%x/%x/100", id.vendorId, id.productId);
  std::snprintf(name, sizeof name, "1-%zu", s.index + 1);
  // libusb wants sysfs values ending in a newline.
  const std::string addr = std::to_string(s.address) + "\n",
                    manufacturer = id.manufacturer + "\n", productName = id.product + "\n",
                    serial = id.serial + "\n";
  const std::string vidAttr = std::string(vid) + "\n", pidAttr = std::string(pid) + "\n";
  std::vector<const gchar*> attrs = {
      "idVendor", vidAttr.c_str(), "idProduct", pidAttr.c_str(), "bcdDevice", "0100\n",
      "manufacturer", manufacturer.c_str(), "product", productName.c_str(),
      "busnum", "1\n", "devnum", addr.c_str(), "speed", "480\n",
      "bConfigurationValue", "1\n", "bNumConfigurations", "1\n", "bNumInterfaces", " 1\n",
      "bDeviceClass", "00\n", "maxchild", "0\n"};
  if (!id.serial.empty()) {
    attrs.push_back("serial");
    attrs.push_back(serial.c_str());
  }
  attrs.push_back(nullptr);
  std::vector<const gchar*> props = {
      "BUSNUM", busnum, "DEVNUM", devnum, "DEVNAME", devname, "DEVTYPE", "usb_device",
      "PRODUCT", product, "TYPE", "0/0/0", nullptr};
  gchar* path = umockdev_testbed_add_devicev(testbed, "usb", name, nullptr,
                                             const_cast<gchar**>(attrs.data()),
                                             const_cast<gchar**>(props.data()));
  if (!path) throw std::runtime_error("umockdev: cannot add the USB device");
  s.syspath = path;
  g_free(path);

  std::vector<uint8_t> desc = deviceDescriptor(id), config = configDescriptor(id);
  desc.insert(desc.end(), config.begin(), config.end());
  umockdev_testbed_set_attribute_binary(testbed, s.syspath.c_str(), "descriptors", desc.data(),
                                        gint(desc.size()));

  // umockdev makes device nodes only for devices described in its text format;
  // a USB node is a plain file whose ioctls go to the handler below.
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  s.devnode = std::string(root) + devname;
  g_free(root);
  gchar* dir = g_path_get_dirname(s.devnode.c_str());
  g_mkdir_with_parents(dir, 0755);
  g_free(dir);
  if (!g_file_set_contents(s.devnode.c_str(), "", 0, nullptr))
    throw std::runtime_error("umockdev: cannot create " + s.devnode);

  nodes.push_back(std::make_unique<Node>());
  Node* node = nodes.back().get();
  node->slot = &s;
  node->devname = devname;
  node->handler = umockdev_ioctl_base_new();
  g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(onIoctl), node);
  g_signal_connect(node->handler, "client-connected", G_CALLBACK(onOpened), node);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, devname, node->handler, &error)) {
    std::string m = error ? error->message : "";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot serve " + std::string(devname) + ": " + m);
  }
  s.node = node;
  s.selfUnplugged = false;
  // add_devicev announced the device before its descriptors existed; announce
  // it again now that it is complete (libusb ignores a second add of a device
  // it already took).
  umockdev_testbed_uevent(testbed, s.syspath.c_str(), "add");
}

void UmockdevBus::Impl::unplug(Slot& s) {
  Node* node = s.node;
  if (!node) return;
  s.node = nullptr;
  node->alive = false;
  for (Node::Urb& u : node->pending) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = -ESHUTDOWN;
    urb->actual_length = 0;
    node->completed.push_back(u);
  }
  node->pending.clear();
  umockdev_testbed_uevent(testbed, s.syspath.c_str(), "remove");  // remove_device sends none
  umockdev_testbed_remove_device(testbed, s.syspath.c_str());
  g_unlink(s.devnode.c_str());
}

// Runs one URB against the model; false while the device has nothing for it.
bool UmockdevBus::Impl::process(Node& node, Node::Urb& u) {
  auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
  uint8_t* buf = u.buffer ? u.buffer->data : nullptr;
  const size_t len = u.buffer ? size_t(urb->buffer_length) : 0;
  Device& dev = *node.slot->device;
  size_t actual = 0;
  Outcome o = Outcome::Ok;

  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (len < 8) {
      o = Outcome::Stall;
    } else {
      const uint8_t type = buf[0], request = buf[1];
      const uint16_t value = uint16_t(buf[2] | buf[3] << 8);
      const size_t wLength = std::min<size_t>(uint16_t(buf[6] | buf[7] << 8), len - 8);
      if (type == 0x40 && request == 4) {
        o = dev.transfer(Pipe::Control, buf + 8, wLength, &actual);
      } else if (type == 0x80 && request == 6) {
        const UsbIdentity& id = node.slot->identity;
        std::vector<uint8_t> d;
        switch (value >> 8) {
          case 1: d = deviceDescriptor(id); break;
          case 2: d = configDescriptor(id); break;
          case 3:
            switch (value & 0xFF) {
              case 0: d = {4, 3, 0x09, 0x04}; break;
              case 1: d = stringDescriptor(id.manufacturer); break;
              case 2: d = stringDescriptor(id.product); break;
              case 3: if (!id.serial.empty()) d = stringDescriptor(id.serial); break;
            }
            break;
        }
        if (d.empty() || !dev.present()) {
          o = dev.present() ? Outcome::Stall : Outcome::NoDevice;
        } else {
          actual = std::min(wLength, d.size());
          std::memcpy(buf + 8, d.data(), actual);
        }
      } else {
        o = dev.present() ? Outcome::Stall : Outcome::NoDevice;
      }
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) &&
             std::find(node.stopped.begin(), node.stopped.end(), urb->endpoint) != node.stopped.end()) {
    urb->status = -ECONNRESET;  // cancelled with the rest of its transfer
    urb->actual_length = 0;
    return true;
  } else {
    o = dev.transfer(pipeOf(urb->endpoint), buf, len, &actual);
  }

  switch (o) {
    case Outcome::Pending: return false;
    case Outcome::Ok:
      urb->status = 0;
      if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK) && actual < len) {
        urb->status = -EREMOTEIO;
        node.stopped.push_back(urb->endpoint);
      }
      break;
    case Outcome::Stall: urb->status = -EPIPE; break;
    case Outcome::NoDevice: urb->status = -ESHUTDOWN; break;
  }
  urb->actual_length = int(actual);
  return true;
}

// Gives every pending URB its chance, then carries out an unplug a fault asked for.
void UmockdevBus::Impl::run(Node& node) {
  for (auto it = node.pending.begin(); it != node.pending.end();) {
    if (process(node, *it)) {
      node.completed.push_back(*it);
      it = node.pending.erase(it);
    } else {
      ++it;
    }
    if (node.slot->selfUnplugged) break;
  }
  Slot& s = *node.slot;
  if (s.selfUnplugged && s.node == &node) unplug(s);
}

void UmockdevBus::Impl::claim(Slot& s, UMockdevIoctlClient* client) {
  if (client) g_object_ref(client);
  if (s.claimant) g_object_unref(s.claimant);
  s.claimant = client;
  claims.notify_all();
}

// umockdev accepts one socket per file opened on the node (named after the
// node) and announces the file before it accepts the next one: the socket
// that was not there at the last announcement is this file's, and the
// process that connected it is the opener.
void UmockdevBus::Impl::opened(Node& node, UMockdevIoctlClient* client) {
  std::lock_guard<std::recursive_mutex> l(mutex);
  const std::string& suffix = node.devname;
  std::vector<ino_t> present;
  std::vector<std::pair<ino_t, int>> fresh;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      struct stat st{};
      if (e->d_name[0] == '.' || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_un name{};
      socklen_t length = sizeof name;
      int listening = 0;
      socklen_t size = sizeof listening;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.sun_family != AF_UNIX ||
          getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening)
        continue;
      const std::string path(name.sun_path, strnlen(name.sun_path, sizeof name.sun_path));
      if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      present.push_back(st.st_ino);
      if (std::find(node.accepted.begin(), node.accepted.end(), st.st_ino) == node.accepted.end())
        fresh.emplace_back(st.st_ino, fd);
    }
    closedir(fds);
  }
  node.accepted = std::move(present);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (fresh.size() != 1 || getsockopt(fresh[0].second, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return;
  g_object_ref(client);
  node.openers.push_back({client, peer.pid});
}

// As usbfs does when a file of the node is closed (also by the end of its
// process): its interface is released and its URBs are dropped, served or
// not, so that none takes data meant for a later opener. A file is closed
// once umockdev says so, or once the process that opened it is gone:
// umockdev stops reading a file whose process died while it answered it, and
// never marks it closed (it says "Destroying IoctlClient with open stream!"
// when the bus lets go of that file).
void UmockdevBus::Impl::dropClosed(Node& node) {
  std::vector<UMockdevIoctlClient*> gone;
  for (const Node::Opener& o : node.openers)
    if (o.pid != getpid() && !processAlive(o.pid)) gone.push_back(o.client);
  auto closed = [&gone](UMockdevIoctlClient* c) {
    return !umockdev_ioctl_client_get_connected(c) || std::find(gone.begin(), gone.end(), c) != gone.end();
  };
  for (std::deque<Node::Urb>* list : {&node.pending, &node.completed})
    for (auto it = list->begin(); it != list->end();) {
      if (!closed(it->client)) {
        ++it;
        continue;
      }
      release(*it);
      it = list->erase(it);
    }
  Slot& s = *node.slot;
  if (s.claimant && closed(s.claimant)) claim(s, nullptr);
  for (auto it = node.openers.begin(); it != node.openers.end();) {
    if (!closed(it->client)) {
      ++it;
      continue;
    }
    g_object_unref(it->client);
    it = node.openers.erase(it);
  }
}

void UmockdevBus::Impl::serve(Node& node, UMockdevIoctlClient* client) {
  std::lock_guard<std::recursive_mutex> l(mutex);
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;

  auto resolveArg = [&](size_t size) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (error) g_clear_error(&error);
    return d;
  };
  auto uintArg = [&](unsigned* out) {
    UMockdevIoctlData* d = resolveArg(sizeof(unsigned));
    if (!d) return false;
    std::memcpy(out, d->data, sizeof(unsigned));
    g_object_unref(d);
    return true;
  };

  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    if (node.alive) run(node);
    for (auto it = node.completed.begin(); it != node.completed.end(); ++it) {
      if (it->client != client) continue;
      UMockdevIoctlData* d = resolveArg(sizeof(void*));
      if (!d) break;
      umockdev_ioctl_data_set_ptr(d, 0, it->urb);
      g_object_unref(d);
      release(*it);
      node.completed.erase(it);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    umockdev_ioctl_client_complete(client, -1, node.alive ? EAGAIN : ENODEV);
    return;
  }
  if (!node.alive) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  dropClosed(node);

  Device& dev = *node.slot->device;
  unsigned value = 0;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = resolveArg(sizeof(uint32_t));
      const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      if (d) {
        std::memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      if (!uintArg(&value) || value != 0) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
      }
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (node.slot->claimant != client) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return;
        }
        claim(*node.slot, nullptr);
      } else if ((node.slot->claimant && node.slot->claimant != client) ||
                 (!node.slot->claimant && node.slot->refuseClaim && node.slot->refuseClaim())) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return;
      } else {
        claim(*node.slot, client);
      }
      break;
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_RESETEP:
      break;
    case USBDEVFS_CLEAR_HALT:
      if (uintArg(&value)) dev.clearHalt(pipeOf(uint8_t(value)));
      break;
    case USBDEVFS_RESET:
      ++node.slot->resets;
      dev.usbReset();
      break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver is bound to disconnect
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return;
    case USBDEVFS_DISCARDURB: {
      const gulong address = *reinterpret_cast<gulong*>(arg->data);
      for (auto it = node.pending.begin(); it != node.pending.end(); ++it) {
        if (it->client != client || it->urb->client_addr != address) continue;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(it->urb->data);
        urb->status = -ENOENT;
        urb->actual_length = 0;
        node.completed.push_back(*it);
        node.pending.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return;
    }
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* d = resolveArg(sizeof(usbdevfs_urb));
      if (!d) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
      }
      auto* urb = reinterpret_cast<usbdevfs_urb*>(d->data);
      if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->flags & USBDEVFS_URB_BULK_CONTINUATION))
        node.stopped.erase(std::remove(node.stopped.begin(), node.stopped.end(), urb->endpoint), node.stopped.end());
      UMockdevIoctlData* b = nullptr;
      if (urb->buffer_length > 0) {
        b = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                        size_t(urb->buffer_length), &error);
        if (error) g_clear_error(&error);
      }
      g_object_ref(client);
      node.pending.push_back({client, d, b});
      run(node);
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace scansim
