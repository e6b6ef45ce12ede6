extern "C" void FPDF_InitLibrary() {}
