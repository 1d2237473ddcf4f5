// The service's entry point. The arguments are not read.
#include "host/Quillmark.h"

int main(int argc, char** argv) { return QuillmarkMain(argc, argv); }
