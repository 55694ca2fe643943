// The kernel modules that let PPTP (and its GRE packets) pass the NAT.
#include "nvram.h"
#include "services.h"
#include "shutils.h"

// Starting begins with a full unload, so a start with pptp_pass not set to 1 just leaves the
// modules out.
void stop_vpn_modules(void)
{
	// Dependents go first: nf_nat_pptp uses nf_conntrack_pptp, and the kernel refuses to remove a
	// module in use.
	rmmod("nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp "
	      "ip_nat_proto_gre ip_conntrack_pptp ip_conntrack_proto_gre");
	tx_loginfo("vpn modules", "vpn modules successfully unloaded");
	nvram_delstates(vpn_modules_deps());
}

void start_vpn_modules(void)
{
	stop_vpn_modules();
	if (!nvram_matchi("pptp_pass", 1))
		return;
	// The reverse of the unload order: GRE before PPTP, conntrack before NAT.
	static const char *const steps[][2] = {
		{"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre"},
		{"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre"},
		{"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp"},
		{"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp"},
	};
	for (const auto &s : steps) {
		insmod(s[0]);
		tx_loginfo("vpn modules", "%s successfully loaded", s[1]);
	}
}
