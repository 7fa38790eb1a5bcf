/* The smallest runtime launcher there is: ends at once with status 0. Put
 * into test archives where a started program only has to exist and end. */
int main(void) { return 0; }
