// Firewall routines shared beyond the table routines in services.h.
#pragma once

// Deletes the transparent web proxy's live nat rules, whether or not transparent mode is on.
void privoxy_del_rules(void);
