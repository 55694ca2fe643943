// Entry of the service command; the dispatcher arrives with the service table.
#include <cstdio>
int main()
{
	fputs("service: the dispatcher is not available in this build\n", stderr);
	return 255;
}
