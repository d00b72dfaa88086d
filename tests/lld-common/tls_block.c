/* A library with a small thread-local block, loaded with dlopen: each thread
   gets its block from malloc on its first use. */
__thread char tls_block[40];

char *tls_block_address(void) { return tls_block; }
