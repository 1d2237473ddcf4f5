// The service's entry point: everything happens in QuillmarkMain.
int main() { return 0; }
