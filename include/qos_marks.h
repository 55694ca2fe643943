// The packet-mark layout: one 32-bit netfilter mark carries independent fields, and every user
// sets and matches only its own bits ("--set-mark VALUE/MASK", "--mark VALUE/MASK"), so that
// marking a packet for one purpose never clears what another purpose put there.
//
//   bits  0-7   free for policy routing ("ip rule ... fwmark") and the firewall
//   bits  8-19  QoS class level, 0 (unclassified) to 4095                       service "QOS"
//   bit  20     WAN priority traffic (0x100000), set by the firewall
//   bits 21-23  forwarding marks 1 to 7 (loopback traffic to the WAN address)   service "FORWARD"
//   bits 24-31  hotspot marks 1 to 255                                         service "HOTSPOT"
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t QOS_MARK_SHIFT = 8;
inline constexpr uint32_t QOS_MARK_MASK = 0x000fff00;
inline constexpr uint32_t WANPRIO_MARK = 0x00100000;
inline constexpr uint32_t FORWARD_MARK_SHIFT = 21;
inline constexpr uint32_t FORWARD_MARK_MASK = 0x00e00000;
inline constexpr uint32_t HOTSPOT_MARK_SHIFT = 24;
inline constexpr uint32_t HOTSPOT_MARK_MASK = 0xff000000;

// The mark text "0xVALUE/0xMASK" of number `mark` in the field of `service` ("FORWARD",
// "HOTSPOT" or "QOS") into buf. QOS takes 0 (the unclassified mark) to 4095, the other two
// 1 up to what their field holds. Returns the length of the text, or -1 (buf "") for an
// unknown service, a number the field cannot hold, or a buffer too small.
int get_NFServiceMark(char *buf, size_t size, const char *service, int mark);

// The mark text of the WAN-priority bit, "0x100000/0x100000", into buf (NFMARK_BUF bytes): set
// and matched with its mask, so that the QoS level and the other fields of a packet's mark
// stay as they are. Returns the length of the text, or -1 (buf "") for a buffer too small.
inline constexpr size_t NFMARK_BUF = 24;
int get_wanprio_mark(char *buf, size_t size);
