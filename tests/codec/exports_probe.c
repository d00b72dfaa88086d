/* Empty: the library is the codec archive linked whole. */
