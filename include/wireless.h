// Radio facts of the wireless library.
//
// Associations come from the board description file (board.h): the key "<ifname>_assoc" holds
// "<signal> <noise>" (dBm) of the station the interface is associated with; no such key means
// the interface is not associated.
#pragma once

// Number of stations associated with ifname: 0 when none, -1 when the entry is malformed.
int getassoclist(const char *ifname);
// A figure of the associated station of ifname: field 1 its signal, field 2 the noise (dBm);
// 0 when the interface is not associated or the field is unknown.
int getWifiInfo(const char *ifname, int field);

// Every network interface of radio phy ("phy0"; null for all radios) taken out of its bridge,
// brought down and deleted (services/wireless).
void delete_ath9k_devices(const char *phy);

// Radio configuration (services/wireless): stops the wireless daemons and removes the virtual
// interfaces; creates each radio's interfaces, writes the daemons' files and starts them.
void deconfigure_wifi(void);
void configure_wifi(void);

// (platform/utils/lan_helpers.cpp) The radio device of the board ("radio_dev" in the board
// file), "" when it has none.
const char *get_wdev(void);
