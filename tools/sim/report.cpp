#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

#include "sim/io_manager.h"

namespace simulate {

namespace {

using sim::usb::Bytes;

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

const char *StateName(sim::DevNodeState s) {
    static const char *names[] = {"enumerated",     "started",          "stop pending", "stopped",
                                  "remove pending", "surprise-removed", "removed",      "failed"};
    return names[int(s)];
}

// Pads to `width` columns; the tree's line-drawing characters are one
// column but several bytes.
std::string Pad(std::string s, size_t width) {
    size_t columns = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++columns;
    if (columns < width) s.append(width - columns, ' ');
    return s;
}

std::string Capabilities(const DEVICE_CAPABILITIES &c) {
    std::string out;
    auto add = [&](const std::string &s) { out += (out.empty() ? "" : ", ") + s; };
    if (c.Address != 0xFFFFFFFF) add("address " + std::to_string(c.Address));
    if (c.Removable) add("removable");
    if (c.UniqueID) add("unique ID");
    if (c.SurpriseRemovalOK) add("surprise removal OK");
    if (c.DeviceD1) add("D1");
    if (c.DeviceD2) add("D2");
    if (c.WakeFromD2) add("wake from D2");
    return out.empty() ? "none" : out;
}

const char *ClassName(uint8_t c) {
    switch (c) {
        case 0x00: return "per interface";
        case 0x02: return "communications";
        case 0x03: return "HID";
        case 0x08: return "mass storage";
        case 0x09: return "hub";
        case 0x0A: return "CDC data";
        case 0xEF: return "miscellaneous";
        case 0xFF: return "vendor specific";
        default: return "other";
    }
}

std::string StringText(const sim::usb::DeviceModel &model, uint8_t index) {
    if (!index) return "none";
    auto d = model.StringDescriptorFor(index, 0x0409);
    if (!d) return "(missing)";
    std::u16string s;
    for (size_t i = 2; i + 1 < d->size() && i + 1 < (*d)[0]; i += 2) s.push_back(char16_t((*d)[i] | (*d)[i + 1] << 8));
    return "\"" + sim::Narrow(s) + "\"";
}

std::string Hex(const uint8_t *p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += Format("%s%02X", i ? " " : "", p[i]);
    return out;
}

std::string ClassSpecific(const uint8_t *d, uint8_t len) {
    if (d[1] != 0x24 || len < 3) return Format("class-specific descriptor type 0x%02X: %s", d[1], Hex(d, len).c_str());
    switch (d[2]) {
        case 0x00:
            if (len >= 5) return Format("CDC header, CDC %X.%02X", d[4], d[3]);
            break;
        case 0x01:
            if (len >= 5) return Format("CDC call management, capabilities 0x%02X, data interface %u", d[3], d[4]);
            break;
        case 0x02:
            if (len >= 4) return Format("CDC abstract control management, capabilities 0x%02X", d[3]);
            break;
        case 0x06: {
            std::string s = Format("CDC union, control interface %u, subordinate", d[3]);
            for (uint8_t i = 4; i < len; ++i) s += Format(" %u", d[i]);
            return s;
        }
        default: break;
    }
    return Format("CDC functional descriptor 0x%02X: %s", d[2], Hex(d, len).c_str());
}

}  // namespace

std::string DeviceTree(sim::PnpManager &pnp, sim::Registry *registry) {
    std::ostringstream out;
    std::function<void(const sim::DevNode *, const std::string &, bool, bool)> print =
        [&](const sim::DevNode *n, const std::string &indent, bool last, bool top) {
            std::string branch = top ? "" : (last ? "└─ " : "├─ ");
            std::string line = indent + branch + sim::Narrow(n->instancePath);
            out << "  " << Pad(line, 52) << " " << StateName(n->state);
            if (!n->service.empty()) out << "  driver " << n->service;
            if (!n->description.empty()) out << "  \"" << sim::Narrow(n->description) << "\"";
            out << "\n";
            std::string childIndent = indent + (top ? "" : (last ? "   " : "│  "));
            // Devices a bus enumerated get their identity printed.
            if (n->parent && n->parent->parent) {
                std::string detail = "  " + childIndent + "     ";
                auto list = [&](const char *label, const std::vector<std::u16string> &ids) {
                    for (size_t i = 0; i < ids.size(); ++i)
                        out << detail << Pad(i ? "" : label, 16) << sim::Narrow(ids[i]) << "\n";
                };
                list("hardware IDs", n->hardwareIds);
                list("compatible IDs", n->compatibleIds);
                if (!n->location.empty()) out << detail << Pad("location", 16) << sim::Narrow(n->location) << "\n";
                out << detail << Pad("capabilities", 16) << Capabilities(n->capabilities) << "\n";
                if (registry && n->present) {
                    auto com = registry->GetString(pnp.EnumKey(n) + "\\Device Parameters", "PortName");
                    if (com) out << detail << Pad("COM port", 16) << sim::Narrow(*com) << "\n";
                }
            }
            for (size_t i = 0; i < n->children.size(); ++i)
                print(n->children[i], childIndent, i + 1 == n->children.size(), false);
        };
    print(pnp.Root(), "", true, true);
    return out.str();
}

std::string Descriptors(const sim::usb::DeviceModel &model) {
    std::ostringstream out;
    const Bytes &d = model.DeviceDescriptor();
    if (d.size() < 18) return "  (no device descriptor)\n";
    out << Format("  Device        USB %X.%02X, class %02X/%02X/%02X (%s), control endpoint %u bytes\n", d[3], d[2],
                  d[4], d[5], d[6], ClassName(d[4]), d[7]);
    out << Format("                vendor %04X, product %04X, release %X.%02X, %u configuration(s)\n", d[8] | d[9] << 8,
                  d[10] | d[11] << 8, d[13], d[12], d[17]);
    out << "                manufacturer " << StringText(model, d[14]) << ", product " << StringText(model, d[15])
        << ", serial number " << StringText(model, d[16]) << "\n";
    for (size_t c = 0; c < model.ConfigurationCount(); ++c) {
        const Bytes &blob = model.ConfigurationDescriptor(c);
        for (size_t at = 0; at + 2 <= blob.size() && blob[at] >= 2 && at + blob[at] <= blob.size(); at += blob[at]) {
            const uint8_t *p = &blob[at];
            const uint8_t len = p[0];
            switch (p[1]) {
                case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                    if (len < 9) break;
                    out << Format("  Configuration %u, %u bytes, %u interface(s), %s%s, %u mA\n", p[5], p[2] | p[3] << 8,
                                  p[4], (p[7] & USB_CONFIG_SELF_POWERED) ? "self powered" : "bus powered",
                                  (p[7] & USB_CONFIG_REMOTE_WAKEUP) ? ", remote wake" : "", p[8] * 2u);
                    break;
                case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE:
                    if (len < 8) break;
                    out << Format("    Association   interfaces %u-%u, function class %02X/%02X/%02X\n", p[2],
                                  p[2] + p[3] - 1, p[4], p[5], p[6]);
                    break;
                case USB_INTERFACE_DESCRIPTOR_TYPE:
                    if (len < 9) break;
                    out << Format("    Interface %u   alternate %u, class %02X/%02X/%02X (%s), %u endpoint(s)\n", p[2],
                                  p[3], p[5], p[6], p[7], ClassName(p[5]), p[4]);
                    break;
                case USB_ENDPOINT_DESCRIPTOR_TYPE: {
                    if (len < 7) break;
                    static const char *types[] = {"control", "isochronous", "bulk", "interrupt"};
                    std::string every = (p[3] & 3) == USB_ENDPOINT_TYPE_INTERRUPT ? Format(", interval %u", p[6]) : "";
                    out << Format("      Endpoint 0x%02X %s %s, %u bytes%s\n", p[2], (p[2] & 0x80) ? "IN " : "OUT",
                                  types[p[3] & 3], (p[4] | p[5] << 8) & 0x7FF, every.c_str());
                    break;
                }
                default:
                    out << "      " << ClassSpecific(p, len) << "\n";
                    break;
            }
        }
    }
    return out.str();
}

std::string Timeline(const std::deque<sim::usb::TraceEntry> &trace, size_t from) {
    std::ostringstream out;
    for (size_t i = from; i < trace.size(); ++i) {
        const auto &e = trace[i];
        out << Format("  %10.3f ms  %-7s %s\n", double(e.time) / double(sim::kMillisecond),
                      e.port ? ("port " + std::to_string(e.port)).c_str() : "hub", e.text.c_str());
    }
    return out.str();
}

int Verdict(sim::Machine &machine) {
    machine.Finish();
    const auto violations = machine.Verify().Unwaived();
    std::cout << "\n== Verifier\n";
    if (violations.empty()) {
        std::cout << "  no violations\n";
        return 0;
    }
    for (const auto &v : violations) std::cout << "  " << v.check << ": " << v.message << "\n";
    return 1;
}

}  // namespace simulate
