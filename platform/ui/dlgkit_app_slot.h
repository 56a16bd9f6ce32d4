// Where AfxGetApp finds the application object: one per process. On
// Windows that is a plain global; the model keeps one per simulated
// process, so two copies of a program in one machine each see their own.
#pragma once

class CWinApp;

CWinApp*& DlgKitProcessApp();
