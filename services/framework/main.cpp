// Entry of the service command.
#include "services.h"

int main(int argc, char **argv)
{
	return service_main(argc, argv);
}
