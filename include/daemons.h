// Routines of the other daemons shared beyond the table routines in services.h.
#pragma once

void unmount_ftp_users(void);     // the FTP users' share mounts under /tmp/proftpd/users
void vncrepeater_del_rules(void); // the VNC repeater's two INPUT rules on the WAN interface
// The OSPFv2 files "/tmp/zebra.conf" and "/tmp/ospfd.conf": 0, or the error number of the file
// that could not be written.
int write_ospfd_conf(void);

// True while the administrator's password is still the factory default ("http_passwd" holds the
// factory hash), whatever the user name: the remote shells stay off then.
bool admin_has_factory_password(void);
