// Internals shared by the database image code and the entry operations: the
// list head, the linking operations and the release of whole subtrees.
#pragma once
#include <cstdint>

#include "store/db.h"

#define DB_FILE_NAME "sd_data_base"

// The in-memory TAM list (empty at start-up).
tam_record *&db_tam_head(void);

// Linking at the tail of the parent's list; a record whose name is already in
// the list is not linked (logged). 0 when linked, -1 when not (null record or
// duplicate): the caller still owns a record that was not linked.
int add_tam(tam_record *tam);
int add_sp(tam_record *tam, sp_record *sp);
int add_sd(sp_record *sp, sd_record *sd);
int add_spcert(sd_record *sd, spcert_record *cert);
int add_ta(sd_record *sd, ta_record *ta);

// Number of TAM records; 0 with "  head is NULL" logged when the list is empty.
int32_t get_tam_count(tam_record *head);

// Release a record with everything it owns (whole lists, to their ends).
void db_free_sd(sd_record *sd);
void db_free_sp(sp_record *sp);
void db_free_tam(tam_record *tam);

// Copies text (known to fit) into a zeroed name field.
void db_set_name(char *field, uint32_t field_len, const char *text);

// Copies the raw bytes of "sd_data_base" to a file beside it that no save
// touches ("sd_data_base.unloaded", or ".unloaded.N" when that one holds
// other bytes); 0 with the copy's name in kept, 1 when the file is empty (there
// is nothing to keep), -1 when no copy was made.
int db_keep_unloaded_copy(char *kept, uint32_t cap);

// True when "sd_data_base" does not exist (as opposed to existing but not
// opening).
bool db_file_missing(void);
