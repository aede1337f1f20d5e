#include "archive/seven_zip_process.h"

// Windows ends no child with its parent by itself; a job object would be the way there.
void SevenZipProcess::setupChildProcess() {}
