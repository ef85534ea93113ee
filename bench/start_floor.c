/* The floor of starting a program: one that does nothing, linked as zera2
 * is (statically). A jump that runs a program in the shell takes at least
 * this and the shell's cd.
 *
 *     cc -O2 -static -o start_floor start_floor.c && ./start_floor
 */
int main(void) { return 0; }
