// A helper program for the blessing tests; only its embedded property lists
// matter.
int main() { return 0; }
