#include <cstdio>
int main()
{
	fputs("nvram: not available in this build\n", stderr);
	return 1;
}
