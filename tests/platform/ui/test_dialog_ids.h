// Identifiers of the test dialog's resources, shared by its script and the tests.
#define IDD_TEST 100
#define IDI_TEST 128
#define IDC_LEVEL 1012
#define IDC_LEVEL_TEXT 1046
#define IDC_MATCH 1147
#define IDC_APPLY 1043
#define IDC_RATES 1130
#define IDC_GROUP 1038
#define IDS_TITLE 200
#define IDS_ENGLISH_ONLY 201
#define IDS_LEVEL 202
