-- The benchmark data set, loaded after schema.sql and sample.sql (which give the users, lots, cycles,
-- warehouses and employees): 50 farms, 100,000 goods, 200,000 warehouse movements and 20,000 occurrences.
-- Everything is derived from the row number, so every run loads the same rows. Texts carry accents, as the
-- farms' own data does, so the JSON writer has escapes to write.

\set ON_ERROR_STOP on
set client_min_messages = warning;

begin;

delete from arqregoco_img;
delete from arqregoco;
delete from arqmovdep;
delete from arqest;
delete from compeso_fazendas;

insert into compeso_fazendas (numcompeso, nomfazenda, qualpesoliquido, codremarm, codremlav)
select i,
       (array['Fazenda São João', 'Fazenda Boa Esperança', 'Sítio Santa Luzia', 'Fazenda Três Irmãos',
              'Chácara Recanto Açaí'])[1 + i % 5] || ' ' || i,
       (array['L', 'B'])[1 + i % 2],
       i * 10,
       case when i % 7 = 0 then null else i * 10 + 1 end
from generate_series(1, 50) as i;

-- Goods: 15 columns, products ('P') and assets ('B').
insert into arqest (codclasselan, codproid, nompro, unipro, codgru, nomgru, codsub, dessub, nommar, codgrubens,
                    nomgrubens, placa, codpatrimonio, numfab, tipitem)
select 1 + i % 9,
       i,
       (array['Adubo Fosfatado', 'Herbicida Glifosato', 'Semente de Café Catuaí', 'Óleo Diesel S10',
              'Calcário Dolomítico', 'Fungicida Cúprico', 'Inseticida Biológico', 'Ração Bovina Proteinada',
              'Peça de Reposição Trator', 'Adubo Foliar Nitrogenado'])[1 + i % 10] || ' nº ' || i,
       (array['KG', 'L', 'SC', 'UN', 'T'])[1 + i % 5],
       1 + i % 40,
       (array['Fertilizantes', 'Defensivos', 'Sementes', 'Combustíveis', 'Peças e Manutenção'])[1 + i % 5],
       1 + i % 200,
       'Subgrupo ' || (1 + i % 200) || ' – linha ' || (array['nutrição', 'proteção', 'plantio', 'frota'])[1 + i % 4],
       (array['Agroquímica Paulista', 'Nutrição & Campo', 'Máquinas Sul', 'Sementes Cerrado'])[1 + i % 4],
       case when i % 10 = 8 then 1 + i % 12 end,
       case when i % 10 = 8 then 'Máquinas e Implementos' end,
       case when i % 10 = 8 then 'ABC' || lpad((i % 10000)::text, 4, '0') end,
       case when i % 10 = 8 then 'PAT-' || i end,
       'FAB/' || (i * 7919 % 1000003),
       case when i % 10 = 8 then 'B' else 'P' end
from generate_series(1, 100000) as i;

-- More warehouses beside the sample's three.
insert into arqdep (coddep, nomdep, numcompeso)
select i, 'Depósito Auxiliar ' || i, 1 + i % 50
from generate_series(4, 20) as i;

insert into arqmovdep (coddep, codproid, qtdmov, datmov)
select 1 + i % 20,
       1 + (i * 7919) % 100000,
       case when i % 3 = 0 then -(i % 500) else i % 1000 + 0.25 end,
       date '2021-01-01' + (i % 700)
from generate_series(1, 200000) as i;

insert into arqregoco (idtipoco, tipoco, datoco, codnome, codlot, nomlot, codciclo, obs, codusu, imei, lat, lng,
                       numcompeso, status, idref, sincronizarapp)
select 1 + i % 4,
       (array['Praga', 'Doença', 'Falha de plantio', 'Erosão'])[1 + i % 4],
       timestamp '2022-01-01 07:00' + (i % 3000) * interval '37 minutes',
       'T0' || (1 + i % 6),
       1 + i % 6,
       (array['Talhão Cachoeira', 'Talhão Mangueira', 'Talhão Lagoa Seca', 'Gleba Açude Novo',
              'Gleba Várzea', 'Quadra Pé de Serra'])[1 + i % 6],
       1 + i % 4,
       case when i % 5 = 0 then null
            else 'Observação de campo nº ' || i || ': folhas com manchas, avaliar aplicação em até 3 dias.' end,
       1 + i % 3,
       '35' || lpad((i % 1000)::text, 13, '0'),
       -21.5 + (i % 1000) / 10000.0,
       -45.4 - (i % 1000) / 10000.0,
       1 + i % 50,
       (array['N', 'A', 'C'])[1 + i % 3],
       case when i % 2 = 0 then i end,
       'S'
from generate_series(1, 20000) as i;

commit;

analyze compeso_fazendas, arqest, arqdep, arqmovdep, arqregoco;
